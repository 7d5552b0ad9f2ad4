/*
 * Logs a process in to the server and carries its requests. Login passes this process's id through
 * one shared word, guarded by a lock between clients, and gets the server's process id back. From
 * then on requests and answers take turns in one shared block, with one event for each direction,
 * and waiting is cut into slices so that the end of the server is noticed. Reads of records go
 * through a direct read first, then batches, then single records. A session has one block, so a
 * request must be answered before the next is written. The C functions at the end wrap a Session
 * and turn its results into plain integers.
 */
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/qivclient.h"
#include "client/qivclient_c.h"
#include "core/channel/channel.h"
#include "core/families/record_reads.h"

namespace qiv::client {
namespace {

// Logins of all client processes of this user are serialised: the LoginSlot
// is one word. The lock dies with its holder, so a client killed mid-login
// frees it: a file lock on Linux, the named mutex "QIVCLIENT_LOGIN_LOCK" on
// Windows (a mutex whose owner died is taken as abandoned, which is fine).
#ifdef _WIN32
class LoginLock {
 public:
  // A failure at any step just leaves held_ false, so the caller must ask held() before going on.
  explicit LoginLock(int timeoutMs) {
    char name[256];
    wchar_t wide[256];
    std::snprintf(name, sizeof name, "%sQIVCLIENT_LOGIN_LOCK", port::objectDirectory());
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 256) <= 0) return;
    // FALSE asks for a mutex that is not owned yet; ownership comes from the wait below, whether
    // the mutex was just made or existed before.
    mutex_ = CreateMutexW(nullptr, FALSE, wide);
    if (mutex_ == nullptr) return;
    DWORD w = WaitForSingleObject(mutex_, static_cast<DWORD>(timeoutMs));
    held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  }
  ~LoginLock() {
    // Windows lets just the owning thread release a mutex, so the lock has to be destroyed on the
    // thread that made it.
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  bool held() const { return held_; }
  static void pause(int ms) { Sleep(static_cast<DWORD>(ms)); }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};
#else
class LoginLock {
 public:
  explicit LoginLock(int timeoutMs) {
    char path[kLoginLockPathSize];
    if (!loginLockPath(path, sizeof path)) return;
    // O_CLOEXEC matters for the lock: a descriptor inherited by another program would keep the
    // flock alive after this process closed its own. O_NOFOLLOW refuses a symbolic link in the
    // file's place.
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    uint64_t deadline = port::monotonicMs() + timeoutMs;
    for (;;) {
      // The non-blocking form is polled because flock itself takes no timeout. The lock is tried
      // before the clock is looked at, so a timeout of 0 still makes one try.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) { held_ = true; return; }
      if (port::monotonicMs() >= deadline) return;
      pause(10);
    }
  }
  // The lock file is left in place. Were it removed, one client could hold the lock on the old
  // file while another locked a new one of the same name.
  ~LoginLock() {
    if (held_) ::flock(fd_, LOCK_UN);
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }
  static void pause(int ms) {
    // Whole seconds and the rest are split because nanosleep refuses a nanosecond part of a second
    // or more: 1050 ms becomes 1 s and 50000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};
#endif

// Waits slices this long between looks at the server process.
constexpr int kWatchSliceMs = 200;

// Why this thread's last login ended with Status::Unsafe.
thread_local char t_unsafeText[1024];

}  // namespace

const char* statusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NoServer: return "no server running";
    case Status::Refused: return "the server refused the login";
    case Status::ServerGone: return "server gone";
    case Status::Failed: return "the client's channel objects could not be made";
    case Status::Timeout: return "no answer in time";
    case Status::NotLoggedIn: return "not logged in";
    // The text belongs to the calling thread and is rewritten by its logins, so ask on the thread
    // whose login failed, and copy the text if it must last.
    case Status::Unsafe:
      return t_unsafeText[0] != '\0' ? t_unsafeText
                                      : "the directory of this user's named objects is not safe";
    case Status::BadArgument: return "bad argument (no room for one record)";
  }
  return "unknown status";
}

// Takes leave of the server if the owner did not; the status is lost here, so call end() to learn
// it.
Session::~Session() {
  if (loggedIn()) end();
}

// Each attempt takes the lock, posts this process's id, waits for an answer and proves that it is
// ours. A session already logged in answers Ok at once and ignores opt.
Status Session::login(const LoginOptions& opt) {
  if (loggedIn()) return Status::Ok;
  const uint32_t me = port::currentProcessId();
  // Only a directory that no other user can make names in is used; anything
  // else is reported with what to do, never as a bare failure.
  if (!port::checkObjectDirectory(t_unsafeText, sizeof t_unsafeText)) return Status::Unsafe;
  // refusedRetries counts the attempts after the first: 3 allows four in all. Just a refusal leads
  // to another round; other failures return.
  for (int attempt = 0; attempt <= opt.refusedRetries; ++attempt) {
    // The pause grows by 50 ms a round (50, 100, 150) and comes before the lock is taken, so other
    // clients can log in meanwhile.
    if (attempt > 0) LoginLock::pause(50 * attempt);  // a former session may still be ending
    LoginLock lock(opt.lockTimeoutMs);
    if (!lock.held()) return Status::Failed;
    port::Handle req = port::createEvent(kLoginReqName);
    port::Handle ack = port::createEvent(kLoginAckName);
    port::Handle mem = port::createMapping(kLoginMemName, kLoginSlotSize);
    auto* slot = mem ? static_cast<std::atomic<uint32_t>*>(port::mapView(mem)) : nullptr;
    if (!req || !ack || !slot) {
      if (slot) port::unmapView(slot);
      for (port::Handle h : {req, ack, mem}) if (h) port::closeHandle(h);
      return Status::Failed;
    }
    // Drop what an earlier, abandoned login may have left signalled.
    while (port::waitEvent(ack, 0) == port::kWaitSignalled) {}
    while (port::waitEvent(req, 0) == port::kWaitSignalled) {}
    // The id must be in the slot before the event is set, since the event announces it.
    slot->store(me, std::memory_order_release);
    port::setEvent(req);
    // The answer word does not say whose login it answers: a client that died
    // inside its login leaves an answer that may come after we dropped the
    // stale ones. An answer is ours only when the server already holds our
    // request block (its session makes the block last, once our channel is
    // quiet); otherwise ours is still to come.
    const uint64_t answerDeadline = port::monotonicMs() + opt.answerTimeoutMs;
    port::WaitResult w = port::kWaitTimeout;
    uint32_t answer = 0;
    uint64_t serverStart = 0;
    bool ours = false;
    for (;;) {
      uint64_t now = port::monotonicMs();
      // The time left is worked out anew each round, so answers meant for others do not lengthen
      // the whole wait.
      int left = now < answerDeadline ? static_cast<int>(answerDeadline - now) : 0;
      w = port::waitEvent(ack, left);
      if (w != port::kWaitSignalled) break;
      // The same word now carries the reply: 0 for a refusal, else the server's process id.
      answer = slot->load(std::memory_order_acquire);
      if (answer == 0) break;  // refused
      // The server's identity, for watching it: a server already gone would
      // read as start 0 for ever after, and waits would never see it end.
      serverStart = port::processStartTime(answer);
      if (serverStart == 0) break;
      // openChannel may have made some of its objects before failing; closeChannel clears up
      // whichever exist.
      if (!openChannel(me)) {
        closeChannel();
        break;
      }
      if (port::mappingHeldBy(mem_, answer)) {
        ours = true;
        break;
      }
      closeChannel();
    }
    if (w != port::kWaitSignalled) {
      // Nobody took the request: take it back so no later server serves it.
      port::waitEvent(req, 0);
    }
    port::unmapView(slot);
    port::closeHandle(mem);
    port::closeHandle(ack);
    port::closeHandle(req);
    // The wait is judged first because answer may still hold the reply to another client from an
    // earlier round.
    if (w != port::kWaitSignalled) return Status::NoServer;
    if (answer == 0) continue;  // refused
    if (serverStart == 0) return Status::ServerGone;
    // Reached when the server answered but our own channel objects could not be made.
    if (!ours) return Status::Failed;
    // The id and start time are kept as a pair: an id may be used again by a later process, but
    // then with another start time.
    serverPid_ = answer;
    serverStart_ = serverStart;
    return Status::Ok;
  }
  return Status::Refused;
}

// The names are built from the process id, so they differ between client processes. On false the
// objects already made stay in the members, and the caller must call closeChannel.
bool Session::openChannel(uint32_t me) {
  char name[kChannelNameSize];
  channelObjectName(me, kChannelReq, name);
  req_ = port::createEvent(name);
  channelObjectName(me, kChannelAck, name);
  ack_ = port::createEvent(name);
  channelObjectName(me, kChannelMem, name);
  mem_ = port::createMapping(name, kRequestBlockSize);
  base_ = mem_ ? static_cast<uint8_t*>(port::mapView(mem_)) : nullptr;
  return req_ && ack_ && base_;
}

// Waits for ev in slices of at most kWatchSliceMs and looks at the server between them. A timeout
// of 500 ms is waited as 200, 200 and 100. A negative timeout has no deadline, so just the answer,
// a failed wait or the end of the server stops it.
Status Session::waitAnswer(port::Handle ev, int timeoutMs) {
  uint64_t deadline = timeoutMs < 0 ? 0 : port::monotonicMs() + timeoutMs;
  for (;;) {
    int slice = kWatchSliceMs;
    if (timeoutMs >= 0) {
      uint64_t now = port::monotonicMs();
      if (now >= deadline) return Status::Timeout;
      if (deadline - now < static_cast<uint64_t>(slice)) slice = static_cast<int>(deadline - now);
    }
    port::WaitResult w = port::waitEvent(ev, slice);
    if (w == port::kWaitSignalled) return Status::Ok;
    if (w == port::kWaitFailed) return Status::Failed;
    // Looked at after a slice without a signal, so an answer that has already come is still
    // delivered if the server ended right after it.
    if (port::processStartTime(serverPid_) != serverStart_) return Status::ServerGone;
  }
}

// Writes just the type and subtype; the caller must have put the other arguments into the block
// before. *result is set only when the answer came, and the status speaks of the exchange while
// the result speaks of the request itself.
Status Session::request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs) {
  if (!loggedIn()) return Status::NotLoggedIn;
  RequestBlock b = block();
  b.setU16(kOffType, type);
  b.setU16(kOffSubtype, subtype);
  port::setEvent(req_);
  Status s = waitAnswer(ack_, timeoutMs);
  if (s == Status::Ok && result != nullptr) *result = b.result();
  return s;
}

Status Session::end(int timeoutMs) {
  if (!loggedIn()) return Status::NotLoggedIn;
  Status s = request(kTypeEndSession, 0, nullptr, timeoutMs);
  // The channel is closed even when the server did not answer, so the session is logged out after
  // this call whatever status it returns.
  closeChannel();
  return s;
}

Status Session::readRecords(uint16_t kind, uint16_t card, uint16_t port, void* out,
                            uint32_t outLen, RecordsRead* got, int timeoutMs) {
  *got = RecordsRead{};
  if (!loggedIn()) return Status::NotLoggedIn;
  const RecordRead* kindRead = recordReadOf(kind);
  if (kindRead == nullptr) {
    // The exchange did not fail, so the status is Ok and the refusal shows in the result.
    got->result = RES_STREAM_STATE;  // no such ring, as the server would say
    return Status::Ok;
  }
  const uint32_t size = kindRead->recordSize;
  // Filled before the room is checked, so a caller refused for too small a buffer still learns the
  // size it needs.
  got->recordSize = size;
  // Whole records only: 1000 bytes hold three records of 300, and the last 100 bytes are left
  // alone.
  const uint32_t room = out != nullptr ? outLen / size : 0;
  if (room == 0) return Status::BadArgument;
  uint8_t* dst = static_cast<uint8_t*>(out);
  Status direct;
  // True means that the direct read has dealt with the call and direct holds its status; false
  // falls through to requests.
  if (readDirect(kind, card, port, dst, room, got, timeoutMs, &direct)) return direct;
  RequestBlock b = block();
  while (got->count < room) {
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, port);
    int32_t r = 0;
    if (batch_ != BatchRead::No && !oneRecordOnly_) {
      b.setU32(kOffBatchKind, kind);
      b.setU32(kOffBatchMax, room - got->count);
      Status st = request(kTypeReadRecords, 0, &r, timeoutMs);
      if (st != Status::Ok) return st;
      // The first batch request doubles as a probe. If the server does not know it, the session
      // remembers that and this loop goes on with single reads. Once a batch has worked, the same
      // code is an ordinary result.
      if (r == RES_UNKNOWN_REQUEST && batch_ == BatchRead::Unknown) {
        batch_ = BatchRead::No;  // a server without the batch read
        continue;
      }
      batch_ = BatchRead::Yes;
      got->result = r;
      const uint32_t n = b.u32(kOffBatchCount);
      // A failing result may still bring records; those are copied below before the loop ends.
      if (r != RES_OK && n == 0) break;
      // The answer must be what was asked for: never more than the buffer or
      // the block holds.
      if (b.u32(kOffBatchRecordSize) != size || n > room - got->count || n > kBatchRecordSpace / size)
        return Status::Failed;
      // The offset is worked out in size_t, so a large count times the record size does not wrap
      // at 32 bits.
      std::memcpy(dst + static_cast<size_t>(got->count) * size, b.at(kOffBatchRecords),
                  static_cast<size_t>(n) * size);
      got->count += n;
      got->lostCount = b.u32(kOffBatchLost);
      const uint32_t remaining = b.u32(kOffBatchRemaining);
      // With room for 10, a batch of 4 and 20 remaining, the next round asks for 6. When nothing
      // remains, more stays false even if the buffer is exactly full.
      if (r != RES_OK || n == 0 || remaining == 0) break;
      got->more = got->count == room;
    } else {
      Status st = request(kind, kindRead->readSubtype, &r, timeoutMs);
      if (st != Status::Ok) return st;
      got->result = r;
      if (r != RES_OK) break;
      const uint8_t* record = b.at(kOffArgs + 4);  // the family's record area at 528
      if (b.u32(kOffArgs + 4 + kindRead->presenceOffset) == 0) break;  // the ring is empty
      std::memcpy(dst + static_cast<size_t>(got->count) * size, record, size);
      got->count++;
      // A single read does not tell what is left in the ring, so here more just means that the
      // buffer is full; the next read may find nothing.
      got->more = got->count == room;
    }
  }
  return Status::Ok;
}

// Shared by the ring settings: subtype chooses the setting and so what value means. The answer's
// fields lie in the same block as the arguments.
Status Session::ringRequest(uint16_t subtype, uint16_t kind, uint16_t card, uint16_t port,
                            uint32_t value, RingCapacity* got, int timeoutMs) {
  *got = RingCapacity{};
  if (!loggedIn()) return Status::NotLoggedIn;
  RequestBlock b = block();
  b.setU16(kOffCard, card);
  b.setU16(kOffPort, port);
  b.setU32(kOffRingKind, kind);
  b.setU32(kOffRingWanted, value);
  Status st = request(kTypeRingCapacity, subtype, &got->result, timeoutMs);
  // A server that does not know the request has filled no ring fields, so they keep their
  // defaults. The status is still Ok then; callers must look at got->result.
  if (st != Status::Ok || got->result == RES_UNKNOWN_REQUEST) return st;
  got->capacity = b.u32(kOffRingCapacity);
  got->count = b.u32(kOffRingCount);
  got->lostCount = b.u32(kOffRingLost);
  got->maxCapacity = b.u32(kOffRingMax);
  got->available = b.u32(kOffRingAvailable);
  got->wakeFill = b.u32(kOffRingWakeFill);
  return Status::Ok;
}

Status Session::setRingCapacity(uint16_t kind, uint16_t card, uint16_t port, uint32_t records,
                                RingCapacity* got, int timeoutMs) {
  return ringRequest(kSubtypeRingSize, kind, card, port, records, got, timeoutMs);
}

Status Session::setWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill, RingCapacity* got,
                            int timeoutMs) {
  Status st = ringRequest(kSubtypeWakeFill, kind, card, port, fill, got, timeoutMs);
  // Remembers the fill from the answer, not the one asked for, and just when both the exchange and
  // the request succeeded.
  if (st == Status::Ok && got->result == RES_OK) rememberWakeFill(kind, card, port, got->wakeFill);
  return st;
}

uint32_t Session::giveEvent(port::Handle event) {
  if (!loggedIn()) return 0;
  return port::giveEvent(event, serverPid_);
}

// Copes with a channel that is only partly open, as after a failed openChannel, and zeroes the
// members so that a second call finds nothing to close.
void Session::closeChannel() {
  dropRings();
  if (base_) port::unmapView(base_);
  for (port::Handle h : {mem_, ack_, req_}) if (h) port::closeHandle(h);
  base_ = nullptr;
  mem_ = ack_ = req_ = 0;
  serverPid_ = 0;
  serverStart_ = 0;
}

}  // namespace qiv::client

// ---- C interface ----------------------------------------------------------
struct qiv_session {
  qiv::client::Session s;
};

extern "C" {

// Logs in with the default options; on failure the new session is deleted and *out stays null.
int qiv_login(qiv_session** out) {
  if (out == nullptr) return static_cast<int>(qiv::client::Status::Failed);
  *out = nullptr;
  auto* s = new qiv_session;
  qiv::client::Status st = s->s.login();
  if (st != qiv::client::Status::Ok) {
    delete s;
    return static_cast<int>(st);
  }
  *out = s;
  return 0;
}

// The pointer goes bad with qiv_end, which unmaps the block; it is null while there is no session.
uint8_t* qiv_block(qiv_session* s) { return s ? s->s.block().base : nullptr; }

int qiv_request(qiv_session* s, uint16_t type, uint16_t subtype, int32_t* result, int timeout_ms) {
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  return static_cast<int>(s->s.request(type, subtype, result, timeout_ms));
}

int qiv_end(qiv_session* s) {
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  // The status is taken before the delete, and the session is freed whatever it says.
  int st = static_cast<int>(s->s.end());
  delete s;
  return st;
}

const char* qiv_status_text(int status) {
  return qiv::client::statusText(static_cast<qiv::client::Status>(status));
}

int qiv_read_records(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, void* out,
                     uint32_t out_len, uint32_t* count, uint32_t* record_size, int32_t* result,
                     int timeout_ms) {
  // Default values stand in for an answer when there is no session; each output pointer may be
  // null.
  qiv::client::RecordsRead got;
  qiv::client::Status st = s == nullptr
                               ? qiv::client::Status::NotLoggedIn
                               : s->s.readRecords(kind, card, port, out, out_len, &got, timeout_ms);
  if (count != nullptr) *count = got.count;
  if (record_size != nullptr) *record_size = got.recordSize;
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_set_ring_capacity(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                          uint32_t records, uint32_t* capacity, uint32_t* available, int32_t* result,
                          int timeout_ms) {
  qiv::client::RingCapacity got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.setRingCapacity(kind, card, port, records, &got, timeout_ms);
  if (capacity != nullptr) *capacity = got.capacity;
  if (available != nullptr) *available = got.available;
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_set_wake_fill(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t fill,
                      int32_t* result, int timeout_ms) {
  qiv::client::RingCapacity got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.setWakeFill(kind, card, port, fill, &got, timeout_ms);
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_wait_records(qiv_session* s, uint32_t event, const uint16_t* streams, uint32_t count,
                     int timeout_ms, int* ready) {
  if (ready != nullptr) *ready = 0;
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  // 64 is the size of ids, so the check must stay ahead of the copy.
  if (streams == nullptr || count == 0 || count > 64) return static_cast<int>(qiv::client::Status::BadArgument);
  qiv::client::StreamId ids[64];
  for (uint32_t i = 0; i < count; ++i) ids[i] = {streams[3 * i], streams[3 * i + 1], streams[3 * i + 2]};
  bool got = false;
  qiv::client::Status st = s->s.waitRecords(event, ids, static_cast<int>(count), timeout_ms, &got);
  if (ready != nullptr) *ready = got ? 1 : 0;
  return static_cast<int>(st);
}

uint32_t qiv_event_create(void) { return qiv::port::createEvent(nullptr); }
uint32_t qiv_event_give(qiv_session* s, uint32_t event) { return s ? s->s.giveEvent(event) : 0; }
int qiv_event_wait(uint32_t event, int timeout_ms) {
  // The number returned is a wait result, not a Status.
  return static_cast<int>(qiv::port::waitEvent(event, timeout_ms < 0 ? qiv::port::kInfinite : timeout_ms));
}
void qiv_event_close(uint32_t event) { qiv::port::closeHandle(event); }

}  // extern "C"
