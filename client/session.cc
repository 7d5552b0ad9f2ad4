// The client library's C++ session (client/qivclient.h): the login, the
// channel it opens to the server (this process's request block, REQ and
// ACK), the requests sent over it one at a time, the record reads through
// requests, and the end. The rings read without a request are in
// direct_ring.cc; a resuming session's books and thread in resume_books.cc
// and resumer.cc; the C interface over all this in c_interface.cc.
//
// Invariants: logins of all client processes of this user go one at a time
// (the login lock, held from posting the login to reading its answer, and
// only while the server that may take it lives), and a login is taken only
// for an answer whose server holds our request block; the channel is opened
// after the lock is let go. One request at a time is on the channel, and none is sent
// while the answer of one that ran out of time is owed (answerOwed_), or it
// would take that late ACK as its own. Every wait has a time limit or
// watches the server process (serverPid_, serverStart_). base_ is the block
// the caller fills: the channel's (shared_), or a resuming session's own,
// which outlives every channel.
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

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <new>
#include <cstring>
#include <ctime>

#include "client/qivclient.h"
#include "client/resume_internal.h"
#include "core/channel/channel_names.h"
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
  explicit LoginLock(int timeoutMs) {
    char name[256];
    wchar_t wide[256];
    std::snprintf(name, sizeof name, "%sQIVCLIENT_LOGIN_LOCK", port::objectDirectory());
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 256) <= 0) return;
    mutex_ = CreateMutexW(nullptr, FALSE, wide);
    if (mutex_ == nullptr) return;
    DWORD w = WaitForSingleObject(mutex_, static_cast<DWORD>(timeoutMs));
    held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  }
  ~LoginLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
    held_ = false;
    mutex_ = nullptr;
  }
  static void pause(int ms) { Sleep(static_cast<DWORD>(ms)); }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};
#else
// The logins of one user take turns through file locks. A login holds the
// lock from posting its pid to reading the answer: a moment, unless its
// process is stopped meanwhile (a debugger, SIGSTOP). So that a stopped
// client holds up its own login only, there is a short row of lock files
// (login.lock, login.lock.1, ... kLoginLockFiles of them; the ones after the
// first are made only when a stopped holder was passed by). A login takes
// every lock of the row that it can, passing by those whose holder is stopped,
// and goes on once it holds all the others; a lock held by a holder that goes
// on makes it let go of all and wait. Each holder writes its pid and start
// into its files. So of the logins that go on, one at a time holds the slot.
// A stopped holder that goes on later shares the slot with the login of that
// moment: answers only ever replace their own login's pid, and a login whose
// answer's signal the other took finds the answer in the slot (waitLoginAck).
constexpr int kLoginLockFiles = kLoginLockFileCount;
// A lock whose holder has not written itself in for this long (its process
// stopped between taking the lock and writing) counts as stopped.
constexpr uint64_t kUnnamedHolderMs = 1000;

struct LockHolder {
  uint32_t pid;
  uint32_t zero;
  uint64_t start;  // port::processStartTime of the holder
};

class LoginLock {
 public:
  explicit LoginLock(int timeoutMs) {
    const uint64_t deadline = port::monotonicMs() + timeoutMs;
    uint64_t unnamedSince[kLoginLockFiles] = {};
    for (;;) {
      bool passedStopped = false, busy = false;  // passedStopped: the level before was passed by
      for (int level = 0; level < kLoginLockFiles && !busy; ++level) {
        const int fd = openLevel(level, level == 0 || passedStopped);
        if (fd < 0) {
          if (level > 0 && errno == ENOENT) break;  // never needed: the row ends here
          release();
          return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          fds_[count_++] = fd;
          passedStopped = false;
          continue;
        }
        passedStopped = holderStopped(fd, &unnamedSince[level]);
        busy = !passedStopped;  // a holder that goes on: let go of all, and wait for it
        ::close(fd);
      }
      if (!busy && count_ > 0) {
        const LockHolder me{port::currentProcessId(), 0, port::processStartTime(port::currentProcessId())};
        for (int i = 0; i < count_; ++i) writeHolder(fds_[i], me);
        held_ = true;
        return;
      }
      release();
      if (port::monotonicMs() >= deadline) return;
      pause(10);
    }
  }
  ~LoginLock() { release(); }
  bool held() const { return held_; }
  void release() {
    for (int i = 0; i < count_; ++i) {
      if (held_) writeHolder(fds_[i], LockHolder{});
      ::flock(fds_[i], LOCK_UN);
      ::close(fds_[i]);
    }
    count_ = 0;
    held_ = false;
  }
  static void pause(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }

 private:
  // The file of the row's lock `level` (-1 with errno set when it can't be
  // opened; ENOENT for one never made, unless `make`).
  static int openLevel(int level, bool make) {
    char path[kLoginLockPathSize];
    if (!loginLockFilePath(port::objectDirectory(), level, path, sizeof path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT : 0), 0600);
  }
  // A record that can't be written leaves the others waiting kUnnamedHolderMs
  // at most, should this process stop.
  static void writeHolder(int fd, const LockHolder& h) {
    const ssize_t n = ::pwrite(fd, &h, sizeof h, 0);
    (void)n;
  }
  // Whether the holder of the lock of `fd` (which we could not take) is
  // stopped: its record names a stopped process, or has named no live process
  // for kUnnamedHolderMs (`since`: when that was first seen, 0 before).
  static bool holderStopped(int fd, uint64_t* since) {
    LockHolder h{};
    const bool read = ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    if (read && h.pid != 0 && h.start != 0 && port::processStartTime(h.pid) == h.start) {
      *since = 0;
      return port::processStopped(h.pid);
    }
    const uint64_t now = port::monotonicMs();
    if (*since == 0) *since = now;
    return now - *since >= kUnnamedHolderMs;
  }

  int fds_[kLoginLockFiles] = {};
  int count_ = 0;
  bool held_ = false;
};
#endif

// A login looks this often whether its server still lives, and asks
// keepWaiting whether to go on waiting.
constexpr int kLoginSliceMs = 100;
// An answer that landed just as a login gave up: its ACK follows at once.
constexpr int kLateAnswerMs = 1000;

std::atomic<void (*)()> g_loginPostedHook{nullptr};

// Why this thread's last login ended with Status::Unsafe.
thread_local char t_unsafeText[1024];

// The server that takes a login posted now: the running mutex's holder
// (pid 0: none known yet).
struct ServerWatch {
  uint32_t pid = 0;
  uint64_t start = 0;
};

ServerWatch runningServer() {
  ServerWatch w;
  uint32_t pid = 0;
  if (port::runningMutexHeld(kServerRunningMutexName, &pid) && pid != 0) {
    w.start = port::processStartTime(pid);
    if (w.start != 0) w.pid = pid;
  }
  return w;
}

// A login's shared objects: LOG_REQ, LOG_ACK and the mapped LoginSlot, and
// the server that was running when it was posted.
struct LoginObjects {
  port::Handle req = 0, ack = 0, mem = 0;
  std::atomic<uint32_t>* slot = nullptr;
  ServerWatch server;
};

// False, with none of them left open, when any could not be made.
bool openLoginObjects(LoginObjects* o) {
  o->req = port::createEvent(kLoginReqName);
  o->ack = port::createEvent(kLoginAckName);
  o->mem = port::createMapping(kLoginMemName, kLoginSlotSize);
  o->slot = o->mem ? static_cast<std::atomic<uint32_t>*>(port::mapView(o->mem)) : nullptr;
  if (o->req && o->ack && o->slot) return true;
  if (o->slot) port::unmapView(o->slot);
  for (port::Handle h : {o->req, o->ack, o->mem}) if (h) port::closeHandle(h);
  return false;
}

// Writes our process id into the slot and signals the request. The server
// that will take it is noted first: one that ends later has taken it or not,
// and either way another one has to.
void postLogin(LoginObjects* o, uint32_t me) {
  // Drop what an earlier, abandoned login may have left signalled.
  while (port::waitEvent(o->ack, 0) == port::kWaitSignalled) {}
  while (port::waitEvent(o->req, 0) == port::kWaitSignalled) {}
  o->server = runningServer();
  o->slot->store(me, std::memory_order_release);
  port::setEvent(o->req);
}

// Gives our login up: our pid leaves the slot, so a session started for it
// finds the slot moved on and ends at once rather than answer a client that
// no longer waits. False when an answer landed first (the slot holds it).
bool withdrawLogin(const LoginObjects& o, uint32_t me) {
  uint32_t expect = me;
  return o.slot->compare_exchange_strong(expect, 0, std::memory_order_acq_rel);
}

enum class Watch { Waiting, Answered };

// Between two slices of the wait for LOG_ACK: when the server that may have
// taken our login has gone, or one started while none ran, the login goes
// to the server running now. Nobody took it yet (LOG_REQ still set): it
// stays, for the new server. Somebody did: it is given up there and posted
// again. Answered: an answer landed meanwhile.
Watch watchLoginServer(LoginObjects* o, uint32_t me) {
  if (o->server.pid != 0 && port::processStartTime(o->server.pid) == o->server.start) return Watch::Waiting;
  const ServerWatch now = runningServer();
  if (o->server.pid == 0 && now.pid == 0) return Watch::Waiting;  // no server yet: a starting one takes it
  if (port::waitEvent(o->req, 0) == port::kWaitSignalled) {
    port::setEvent(o->req);
    o->server = now;
    return Watch::Waiting;
  }
  if (!withdrawLogin(*o, me)) return Watch::Answered;
  postLogin(o, me);
  return Watch::Waiting;
}

// Between two slices of the wait for LOG_ACK: the slot should still hold our
// pid, or our answer. A login of a stopped holder of the login lock that went
// on (LoginLock) may meanwhile have taken our answer's signal (the answer is
// in the slot: Answered), or have posted over ours, or had its own answer
// written over ours: ours is posted again.
Watch lookAtSlot(LoginObjects* o, uint32_t me) {
  const uint32_t in = o->slot->load(std::memory_order_acquire);
  if (in == me || in == 0) return Watch::Waiting;
  char block[kChannelNameSize];
  channelObjectName(me, kChannelMem, block);
  if (port::processStartTime(in) != 0 && port::namedMappingHeldBy(block, in)) return Watch::Answered;
  postLogin(o, me);
  return Watch::Waiting;
}

// Waits for LOG_ACK until answerDeadline, looking at the login's server
// between slices; `keepWaiting` (may be null) is asked too, and false gives
// up as the deadline does. Returns kWaitSignalled when an answer is in the
// slot.
port::WaitResult waitLoginAck(LoginObjects* o, uint32_t me, uint64_t answerDeadline, bool (*keepWaiting)(void*),
                              void* context) {
  for (;;) {
    uint64_t now = port::monotonicMs();
    int left = now < answerDeadline ? static_cast<int>(answerDeadline - now) : 0;
    if (left > kLoginSliceMs) left = kLoginSliceMs;
    port::WaitResult w = port::waitEvent(o->ack, left);
    if (w != port::kWaitTimeout) return w;
    if (lookAtSlot(o, me) == Watch::Answered) return port::kWaitSignalled;
    const bool goOn = port::monotonicMs() < answerDeadline && (keepWaiting == nullptr || keepWaiting(context));
    if (goOn && watchLoginServer(o, me) == Watch::Waiting) continue;
    if (goOn || !withdrawLogin(*o, me)) {
      // An answer landed: its ACK follows, unless its server has gone since.
      const uint32_t by = o->slot->load(std::memory_order_acquire);
      w = port::waitEvent(o->ack, by != 0 && port::processStartTime(by) == 0 ? 0 : kLateAnswerMs);
      return goOn ? port::kWaitSignalled : w;
    }
    return port::kWaitTimeout;
  }
}

// What a login's wait for its answer came to.
struct LoginAnswer {
  port::WaitResult w = port::kWaitTimeout;  // the last wait for LOG_ACK
  uint32_t serverPid = 0;    // the answer word: the server's process id (0: refused)
  uint64_t serverStart = 0;  // that process's start (0: already gone)
  bool ours = false;         // the server holds our request block
};

// The answer to our login, posted already. The answer word does not say
// whose login it answers: a client that died inside its login leaves an
// answer that may come after we dropped the stale ones. An answer is ours
// only when the server already holds our request block (its session makes
// the block last, once our channel is quiet); otherwise ours is still to
// come. Looked at by name, without opening the block: the channel is made
// once the login lock is let go. An answer of a server that has gone since
// is of no use: the login goes to the next server.
LoginAnswer awaitLoginAnswer(LoginObjects* o, uint32_t me, int answerTimeoutMs, bool (*keepWaiting)(void*),
                             void* context) {
  const uint64_t answerDeadline = port::monotonicMs() + answerTimeoutMs;
  char block[kChannelNameSize];
  channelObjectName(me, kChannelMem, block);
  LoginAnswer a;
  for (;;) {
    a.w = waitLoginAck(o, me, answerDeadline, keepWaiting, context);
    if (a.w != port::kWaitSignalled) return a;
    a.serverPid = o->slot->load(std::memory_order_acquire);
    if (a.serverPid == 0) return a;  // refused
    // The server's identity, for watching it: a server already gone would
    // read as start 0 for ever after, and waits would never see it end.
    a.serverStart = port::processStartTime(a.serverPid);
    if (a.serverStart == 0) {
      if (port::monotonicMs() >= answerDeadline) return a;
      postLogin(o, me);
      continue;
    }
    if (port::namedMappingHeldBy(block, a.serverPid)) {
      a.ours = true;
      return a;
    }
  }
}

// Closes the login's objects.
void closeLoginObjects(LoginObjects* o) {
  port::unmapView(o->slot);
  port::closeHandle(o->mem);
  port::closeHandle(o->ack);
  port::closeHandle(o->req);
}

}  // namespace

void setLoginPostedHook(void (*hook)()) { g_loginPostedHook.store(hook); }

const char* statusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NoServer: return "no server running";
    case Status::Refused: return "the server refused the login";
    case Status::ServerGone: return "server gone";
    case Status::Failed: return "the client's channel objects could not be made";
    case Status::Timeout: return "no answer in time";
    case Status::NotLoggedIn: return "not logged in";
    case Status::Unsafe:
      return t_unsafeText[0] != '\0' ? t_unsafeText
                                      : "the directory of this user's named objects is not safe";
    case Status::BadArgument: return "bad argument (no room for one record)";
    case Status::Resuming: return "the session is resuming after the server went away; nothing was sent";
  }
  return "unknown status";
}

Session::~Session() {
  if (base_ != nullptr || resume_ != nullptr) end();
}

Status Session::login(const LoginOptions& opt) {
  if (loggedIn()) return Status::Ok;
  if (resume_ != nullptr) end();  // what is left of a session whose resume gave up
  Status st = loginChannel(opt, nullptr, nullptr);
  if (st != Status::Ok || !opt.resume) return st;
  resume_ = new (std::nothrow) Resumer(*this, opt);
  if (resume_ == nullptr || !resume_->start()) {
    delete resume_;
    resume_ = nullptr;
    end();
    return Status::Failed;
  }
  base_ = resume_->callerBlock();  // the caller's own block from now on
  return Status::Ok;
}

Status Session::loginChannel(const LoginOptions& opt, bool (*keepWaiting)(void*), void* context) {
  const uint32_t me = port::currentProcessId();
  // Only a directory that no other user can make names in is used; anything
  // else is reported with what to do, never as a bare failure.
  if (!port::checkObjectDirectory(t_unsafeText, sizeof t_unsafeText)) return Status::Unsafe;
  for (int attempt = 0; attempt <= opt.refusedRetries; ++attempt) {
    if (attempt > 0) LoginLock::pause(50 * attempt);  // a former session may still be ending
    if (attempt > 0 && keepWaiting != nullptr && !keepWaiting(context)) return Status::NoServer;
    LoginAnswer a;
    {
      LoginLock lock(opt.lockTimeoutMs);
      if (!lock.held()) return Status::Failed;
      LoginObjects login;
      if (!openLoginObjects(&login)) return Status::Failed;
      postLogin(&login, me);
      if (void (*hook)() = g_loginPostedHook.load()) hook();
      a = awaitLoginAnswer(&login, me, opt.answerTimeoutMs, keepWaiting, context);
      // A request nobody answered is taken back, so no later server serves it.
      if (a.w != port::kWaitSignalled) port::waitEvent(login.req, 0);
      // The slot is read: the next login may go.
      lock.release();
      closeLoginObjects(&login);
    }
    if (a.w != port::kWaitSignalled) return Status::NoServer;
    if (a.serverPid == 0) continue;  // refused
    if (a.serverStart == 0) return Status::ServerGone;
    if (!a.ours) return Status::Failed;
    // Our channel, made with no lock of the logins held: a process that keeps
    // the lock of one of its objects (a debugger's stop, a stray) holds up
    // this login only.
    if (!openChannel(me) || !port::mappingHeldBy(mem_, a.serverPid)) {
      closeChannel();
      return port::processStartTime(a.serverPid) == a.serverStart ? Status::Failed : Status::ServerGone;
    }
    serverPid_ = a.serverPid;
    serverStart_ = a.serverStart;
    return Status::Ok;
  }
  return Status::Refused;
}

bool Session::openChannel(uint32_t me) {
  char name[kChannelNameSize];
  channelObjectName(me, kChannelReq, name);
  req_ = port::createEvent(name);
  channelObjectName(me, kChannelAck, name);
  ack_ = port::createEvent(name);
  channelObjectName(me, kChannelMem, name);
  mem_ = port::createMapping(name, kRequestBlockSize);
  shared_ = mem_ ? static_cast<uint8_t*>(port::mapView(mem_)) : nullptr;
  if (resume_ == nullptr) base_ = shared_;  // a resuming session keeps the caller's block
  return req_ && ack_ && shared_;
}

Status Session::waitAnswer(port::Handle ev, int timeoutMs, const std::atomic<bool>* abandon, int sliceMs) {
  uint64_t deadline = timeoutMs < 0 ? 0 : port::monotonicMs() + timeoutMs;
  for (;;) {
    int slice = sliceMs;
    if (timeoutMs >= 0) {
      uint64_t now = port::monotonicMs();
      if (now >= deadline) return Status::Timeout;
      if (deadline - now < static_cast<uint64_t>(slice)) slice = static_cast<int>(deadline - now);
    }
    port::WaitResult w = port::waitEvent(ev, slice);
    if (w == port::kWaitSignalled) return Status::Ok;
    if (w == port::kWaitFailed) return Status::Failed;
    if (port::processStartTime(serverPid_) != serverStart_) return Status::ServerGone;
    if (abandon != nullptr && abandon->load()) return Status::Resuming;
  }
}

Status Session::send(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs) {
  if (answerOwed_) {
    const uint64_t start = port::monotonicMs();
    Status s = settleOwedAnswer(timeoutMs);
    if (s != Status::Ok) return s;
    if (timeoutMs >= 0) {
      const uint64_t spent = port::monotonicMs() - start;
      timeoutMs = spent < static_cast<uint64_t>(timeoutMs) ? timeoutMs - static_cast<int>(spent) : 0;
    }
  }
  RequestBlock b{shared_};
  b.setU16(kOffType, type);
  b.setU16(kOffSubtype, subtype);
  port::setEvent(req_);
  Status s = waitAnswer(ack_, timeoutMs);
  // An end is never taken back: the server ends the session once it gets to it.
  if (s == Status::Timeout && type != kTypeEndSession) noteUnanswered();
  if (s == Status::Ok && result != nullptr) *result = b.result();
  return s;
}

void Session::noteUnanswered() {
  // REQ still set: the server never looked, and now never will.
  answerOwed_ = port::waitEvent(req_, 0) != port::kWaitSignalled;
}

Status Session::settleOwedAnswer(int timeoutMs, int sliceMs) {
  if (!answerOwed_) return Status::Ok;
  Status s = waitAnswer(ack_, timeoutMs, nullptr, sliceMs);
  if (s == Status::Ok) answerOwed_ = false;
  return s;
}

Status Session::request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs) {
  if (base_ == nullptr) return Status::NotLoggedIn;
  if (resume_ != nullptr) return resume_->request(type, subtype, result, timeoutMs, nullptr);
  return send(type, subtype, result, timeoutMs);
}

Status Session::end(int timeoutMs) {
  // From the resume callback: the thread that calls it cannot wait for itself.
  if (resume_ != nullptr && resume_->onOwnThread()) return Status::Resuming;
  if (resume_ != nullptr) {
    // The thread ends first (from any wait, any step of a resume); then the
    // session is this thread's alone. A session restored on a new server,
    // even in part, is ended there, so that server lets go of it at once.
    resume_->stop();
    answerOwed_ = false;  // the end goes out even over an owed answer, as below
    Status s = shared_ != nullptr ? send(kTypeEndSession, 0, nullptr, timeoutMs) : Status::ServerGone;
    dropRings();
    closeChannel();
    delete resume_;
    resume_ = nullptr;
    base_ = nullptr;
    return s;
  }
  if (!loggedIn()) return Status::NotLoggedIn;
  // The end goes out even over an owed answer: the server takes it once it
  // is done with the late request, and nothing reads the block after it.
  answerOwed_ = false;
  Status s = send(kTypeEndSession, 0, nullptr, timeoutMs);
  closeChannel();
  return s;
}

bool Session::loggedIn() const {
  return base_ != nullptr && (resume_ == nullptr || resume_->state() != ResumeState::GaveUp);
}

uint32_t Session::serverPid() const { return resume_ != nullptr ? resume_->serverPid() : serverPid_; }

ResumeState Session::resumeState() const {
  return resume_ != nullptr ? resume_->state() : ResumeState::Off;
}

ResumeReport Session::resumeReport() const {
  return resume_ != nullptr ? resume_->report() : ResumeReport{};
}

Status Session::readRequest(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs,
                            uint64_t* epoch) {
  if (resume_ != nullptr) return resume_->request(type, subtype, result, timeoutMs, epoch);
  return request(type, subtype, result, timeoutMs);
}

void Session::followResume() {
  if (resume_ == nullptr) return;
  const uint64_t now = resume_->epoch();
  if (now == learnedEpoch_) return;
  // The server that came back may be another version, and the rings mapped
  // from the one that went are no longer fed: they go, and are mapped again
  // from the new server (the restore mapped them there already).
  batch_ = BatchRead::Unknown;
  stampedBatch_ = BatchRead::Unknown;
  stampedMap_ = DirectRead::Unknown;
  leaveRings();
  learnedEpoch_ = now;
}

Status Session::readRecords(uint16_t kind, uint16_t card, uint16_t port, void* out,
                            uint32_t outLen, RecordsRead* got, int timeoutMs) {
  return readRecords(kind, card, port, out, outLen, nullptr, got, timeoutMs);
}

Status Session::readRecords(uint16_t kind, uint16_t card, uint16_t port, void* out,
                            uint32_t outLen, uint64_t* stamps, RecordsRead* got, int timeoutMs) {
  *got = RecordsRead{};
  if (base_ == nullptr) return Status::NotLoggedIn;
  // A resume that gave up: the session is over, even for a ring still mapped.
  if (!loggedIn()) return Status::ServerGone;
  followResume();
  const RecordRead* kindRead = recordReadOf(kind);
  if (kindRead == nullptr) {
    got->result = RES_STREAM_STATE;  // no such ring, as the server would say
    return Status::Ok;
  }
  const uint32_t size = kindRead->recordSize;
  got->recordSize = size;
  const uint32_t room = out != nullptr ? outLen / size : 0;
  if (room == 0) return Status::BadArgument;
  uint8_t* dst = static_cast<uint8_t*>(out);
  Status direct;
  if (readDirect(kind, card, port, dst, room, stamps, got, timeoutMs, &direct)) return direct;
  RequestBlock b = block();
  // Every record read here came with its stamp (the stamped batch read), or
  // the read is not a stamped one.
  bool allStamped = stamps != nullptr;
  uint64_t epoch = 0;  // a resuming session: the server generation all these records come from
  // A resume between two requests ends the read: what came before it was
  // read, and the next read, in the new epoch, tells the gap.
  auto resumedMeanwhile = [&](Status st) {
    return st == Status::Resuming && resume_ != nullptr && epoch != 0 && resume_->epoch() != epoch;
  };
  while (got->count < room) {
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, port);
    int32_t r = 0;
    if (batch_ != BatchRead::No && !oneRecordOnly_) {
      // With stamps wanted, the stamped batch read where the server has it.
      const bool stamped = stamps != nullptr && stampedBatch_ != BatchRead::No;
      const uint32_t most = stamped ? batchStampedRoom(size) : kBatchRecordSpace / size;
      b.setU32(kOffBatchKind, kind);
      b.setU32(kOffBatchMax, stamped ? std::min(room - got->count, most) : room - got->count);
      Status st = readRequest(kTypeReadRecords, stamped ? kSubtypeBatchStamped : kSubtypeBatchPlain, &r,
                              timeoutMs, &epoch);
      if (resumedMeanwhile(st)) break;
      if (st != Status::Ok) return st;
      if (stamped && r == RES_UNKNOWN_REQUEST && stampedBatch_ == BatchRead::Unknown) {
        stampedBatch_ = BatchRead::No;  // a server without stamps (or without the batch read)
        continue;
      }
      if (r == RES_UNKNOWN_REQUEST && batch_ == BatchRead::Unknown) {
        batch_ = BatchRead::No;  // a server without the batch read
        continue;
      }
      batch_ = BatchRead::Yes;
      if (stamped) stampedBatch_ = BatchRead::Yes;
      got->result = r;
      const uint32_t n = b.u32(kOffBatchCount);
      if (r != RES_OK && n == 0) break;
      // The answer must be what was asked for: never more than the buffer or
      // the block holds, and the stamps where the layout puts them.
      if (b.u32(kOffBatchRecordSize) != size || n > room - got->count || n > most ||
          (stamped && b.u32(kOffBatchStampsAt) != batchStampsAt(n, size)))
        return Status::Failed;
      std::memcpy(dst + static_cast<size_t>(got->count) * size, b.at(kOffBatchRecords),
                  static_cast<size_t>(n) * size);
      if (stamps != nullptr) {
        if (stamped)
          std::memcpy(stamps + got->count, b.at(batchStampsAt(n, size)), static_cast<size_t>(n) * kBatchStampBytes);
        else
          std::fill(stamps + got->count, stamps + got->count + n, uint64_t{0});
      }
      allStamped = allStamped && stamped;
      got->count += n;
      got->lostCount = b.u32(kOffBatchLost);
      const uint32_t remaining = b.u32(kOffBatchRemaining);
      if (r != RES_OK || n == 0 || remaining == 0) break;
      got->more = got->count == room;
    } else {
      Status st = readRequest(kind, kindRead->readSubtype, &r, timeoutMs, &epoch);
      if (resumedMeanwhile(st)) break;
      if (st != Status::Ok) return st;
      got->result = r;
      if (r != RES_OK) break;
      const uint8_t* record = b.at(kOffRecord);  // the family's record area
      allStamped = false;  // the one-record read carries no stamp
      if (b.u32(kOffRecord + kindRead->presenceOffset) == 0) break;  // the ring is empty
      std::memcpy(dst + static_cast<size_t>(got->count) * size, record, size);
      if (stamps != nullptr) stamps[got->count] = 0;
      got->count++;
      got->more = got->count == room;
    }
  }
  got->stamped = allStamped;
  if (resume_ != nullptr && epoch != 0) resume_->tellGap(kind, card, port, epoch, got);
  return Status::Ok;
}

Status Session::serverClock(ServerClock* got, int timeoutMs) {
  *got = ServerClock{};
  if (base_ == nullptr) return Status::NotLoggedIn;
  RequestBlock b = block();
  int32_t r = 0;
  Status st = request(kTypeServerClock, 0, &r, timeoutMs);
  if (st != Status::Ok) return st;
  got->result = r;
  if (r != RES_OK) return Status::Ok;
  got->stampAtStart = b.u64(kOffClockStampAtStart);
  got->wallAtStart = b.u64(kOffClockWallAtStart);
  got->stampNow = b.u64(kOffClockNow);
  got->uncertaintyNs = b.u32(kOffClockUncertainty);
  got->source = b.u32(kOffClockSource);
  return Status::Ok;
}

Status Session::ringRequest(uint16_t subtype, uint16_t kind, uint16_t card, uint16_t port,
                            uint32_t value, RingCapacity* got, int timeoutMs) {
  *got = RingCapacity{};
  if (base_ == nullptr) return Status::NotLoggedIn;
  RequestBlock b = block();
  b.setU16(kOffCard, card);
  b.setU16(kOffPort, port);
  b.setU32(kOffRingKind, kind);
  b.setU32(kOffRingWanted, value);
  b.setU32(kOffRingBudget, 0);  // a server without budgets leaves it so
  Status st = request(kTypeRingCapacity, subtype, &got->result, timeoutMs);
  if (st != Status::Ok || got->result == RES_UNKNOWN_REQUEST) return st;
  got->capacity = b.u32(kOffRingCapacity);
  got->count = b.u32(kOffRingCount);
  got->lostCount = b.u32(kOffRingLost);
  got->maxCapacity = b.u32(kOffRingMax);
  got->available = b.u32(kOffRingAvailable);
  got->wakeFill = b.u32(kOffRingWakeFill);
  got->budgetUs = b.u32(kOffRingBudget);  // 0 from a server without budgets (written 0 before)
  return Status::Ok;
}

Status Session::setRingCapacity(uint16_t kind, uint16_t card, uint16_t port, uint32_t records,
                                RingCapacity* got, int timeoutMs) {
  return ringRequest(kSubtypeRingSize, kind, card, port, records, got, timeoutMs);
}

Status Session::setWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill, RingCapacity* got,
                            int timeoutMs) {
  Status st = ringRequest(kSubtypeWakeFill, kind, card, port, fill, got, timeoutMs);
  if (st == Status::Ok && got->result == RES_OK) rememberWakeFill(kind, card, port, got->wakeFill);
  return st;
}

Status Session::setLatencyBudget(uint16_t kind, uint16_t card, uint16_t port, uint32_t budgetUs,
                                 RingCapacity* got, int timeoutMs) {
  Status st = ringRequest(kSubtypeLatencyBudget, kind, card, port, budgetUs, got, timeoutMs);
  if (st == Status::Ok && got->result == RES_OK) rememberBudget(kind, card, port, got->budgetUs);
  return st;
}

Status Session::filterRequest(uint16_t subtype, uint16_t kind, uint16_t card, uint16_t port, uint32_t mode,
                              const filter::Entry* entries, uint32_t count, FilterResult* got, int timeoutMs) {
  *got = FilterResult{};
  if (base_ == nullptr) return Status::NotLoggedIn;
  if (count > filter::kMaxFilterEntries || (count != 0 && entries == nullptr)) return Status::BadArgument;
  RequestBlock b = block();
  b.setU16(kOffCard, card);
  b.setU16(kOffPort, port);
  b.setU32(kOffFilterKind, kind);
  b.setU32(kOffFilterCount, count);
  b.setU32(kOffFilterMode, mode);
  for (uint32_t i = 0; i < count; ++i) filter::putEntry(b.at(kOffFilterEntries + i * kFilterEntryBytes), entries[i]);
  Status st = request(kTypeStreamFilter, subtype, &got->result, timeoutMs);
  if (st != Status::Ok || got->result == RES_UNKNOWN_REQUEST) return st;
  got->entries = b.u32(kOffFilterInForce);
  got->mode = b.u32(kOffFilterModeInForce);
  got->badEntry = b.u32(kOffFilterBadEntry);
  got->why = b.u32(kOffFilterWhy);
  got->filtered = b.u64(kOffFilterFiltered);
  return Status::Ok;
}

Status Session::setFilters(uint16_t kind, uint16_t card, uint16_t port, uint32_t mode, const filter::Entry* entries,
                           uint32_t count, FilterResult* got, int timeoutMs) {
  return filterRequest(kSubtypeFilterSet, kind, card, port, mode, entries, count, got, timeoutMs);
}

Status Session::queryFilters(uint16_t kind, uint16_t card, uint16_t port, FilterResult* got, int timeoutMs) {
  return filterRequest(kSubtypeFilterQuery, kind, card, port, 0, nullptr, 0, got, timeoutMs);
}

uint32_t Session::giveEvent(port::Handle event) {
  if (base_ == nullptr) return 0;
  if (resume_ != nullptr) return resume_->giveEvent(event);
  return port::giveEvent(event, serverPid_);
}

void Session::closeChannel() {
  // A resuming session's rings are the caller's thread's alone: the
  // library's thread closes the channel at a loss, and the caller drops the
  // rings of the server that went at its next read (followResume) or at end().
  if (resume_ == nullptr) dropRings();
  if (shared_) port::unmapView(shared_);
  for (port::Handle h : {mem_, ack_, req_}) if (h) port::closeHandle(h);
  if (resume_ == nullptr) base_ = nullptr;  // a resuming session's block is the caller's until end()
  shared_ = nullptr;
  mem_ = ack_ = req_ = 0;
  answerOwed_ = false;  // the next channel is a new one
  serverPid_ = 0;
  serverStart_ = 0;
}

}  // namespace qiv::client
