// The recorder (recorder.h): open the cards, give each stream a large ring
// and a wake fill, start it, read the rings directly in turns, and write
// each record as one packet of its stream's interface; rotate, stop, drain,
// and finish the file with its statistics.
#include "tools/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "capture/pcapng_writer.h"
#include "cli/cli_values.h"
#include "cli/dump_records.h"
#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "port/port.h"
#include "tools/ctl_common.h"
#include "tools/stream_steps.h"

namespace qiv::ctl {

using client::Session;
using client::Status;

namespace {

// The records' times, in ns since 1970 UTC: a record's is the server's stamp
// of it, made a wall time by the server's one pairing of its clock with the
// wall clock (docs/recording.md, "The stamp and its clock"). A record
// without a stamp (a pass-through card's stream, read one record per
// request; a server from before stamps) gets the moment the recorder read
// it, on the same clock: the machine's monotonic clock through the server's
// pairing, or, from a server without one, through this recorder's own
// pairing taken when it began. Either way the times of one stream never go
// back, and the files' start and end times lie on the same time line.
class RecordClock {
 public:
  RecordClock() : monoAtStart_(port::monotonicNs()), wallAtStart_(port::wallClockNs()) {}
  void pair(const client::ServerClock& c) {
    if (c.result == RES_OK) server_ = c;
  }
  bool serverPaired() const { return server_.result == RES_OK; }
  uint64_t nowNs() const { return of(0); }
  // The wall time of a stamp of the server's clock; of now for stamp 0.
  uint64_t of(uint64_t stamp) const {
    if (serverPaired()) return server_.wallOf(stamp != 0 ? stamp : port::monotonicNs());
    return wallAtStart_ + (port::monotonicNs() - monoAtStart_);
  }

 private:
  uint64_t monoAtStart_, wallAtStart_;
  client::ServerClock server_;
};

// Rings: as many records as a ring may hold, within this many bytes per
// stream (four streams of the largest records fit the server's share for
// one client); the wake fill an eighth of the ring, at most kMaxWakeFill, so
// a fast stream wakes the recorder a few hundred times a second and a slow
// one is read when kWaitMs passed.
constexpr uint32_t kMaxRingRecords = 65535;
constexpr uint64_t kRingBytesPerStream = 8u << 20;
constexpr uint32_t kMaxWakeFill = 1024;
constexpr int kWaitMs = 20;
// One read takes at most this many bytes of records, so that a busy stream
// never keeps the others from being read.
constexpr uint32_t kTurnBytes = 256 * 1024;

struct Recorded {
  RecordStream id;
  DumpStream d;
  uint32_t model = 0;
  uint32_t capacity = 0;   // the ring's records, 0 when not known
  bool lostKnown = false;  // the reads tell the subscription's lostCount (it has a ring of the server's)
  uint64_t taken = 0;      // records read since the start: the ring position of the next one
  uint32_t lastLost = 0;   // lostCount at the last read
  // Records lost before the record at a ring position: (position, count), in order.
  std::deque<std::pair<uint64_t, uint64_t>> drops;
  uint64_t fileReceived = 0, fileDropped = 0;  // in the file being written
  uint64_t fileFirstNs = 0;                    // its first packet's time there (0: none yet)
  uint64_t received = 0, lost = 0;
  cli::SequenceGaps gaps;
};

// The folder a file goes into: "" for the current one.
std::string folderOf(const std::string& path) {
  size_t at = path.find_last_of('/');
#ifdef _WIN32
  const size_t back = path.find_last_of("\\:");
  if (back != std::string::npos && (at == std::string::npos || back > at)) at = back;
#endif
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// The files of one recording, one after the other.
class Files {
 public:
  Files(const RecordOptions& o, std::vector<Recorded>& streams, const RecordClock& clock)
      : o_(o), streams_(streams), clock_(clock) {}

  const std::string& name() const { return name_; }
  unsigned count() const { return index_; }
  pcapng::Writer& writer() { return w_; }
  bool toStdout() const { return o_.path == "-"; }

  // The next file, with its section header and interfaces. False: errno.
  bool open() {
    ++index_;
    name_ = o_.rotateBytes > 0 || o_.rotateSeconds > 0 ? rotatedName(o_.path, index_) : o_.path;
    if (toStdout() ? !w_.attach(STDOUT_FILENO, false) : !w_.create(name_.c_str())) {
      errno = w_.error();
      return false;
    }
    std::vector<pcapng::StreamInterface> ifaces;
    for (const Recorded& r : streams_)
      ifaces.push_back({r.id.card, r.id.port, r.id.kind, r.model, r.d.recordSize});
    startNs_ = clock_.nowNs();
    packets_ = 0;
    for (Recorded& r : streams_) r.fileReceived = r.fileDropped = r.fileFirstNs = 0;
    return w_.begin(o_.application.c_str(), ifaces.data(), static_cast<uint32_t>(ifaces.size()));
  }

  // The file's statistics, and the file closed; `last`: the losses that no
  // record carried go into them too. An interface's span is the file's, from
  // when it began (or its first packet, when that record waited in the ring
  // from before) to when it ended, after its last record was read.
  bool finish(bool last) {
    const uint64_t end = clock_.nowNs();
    for (uint32_t i = 0; i < streams_.size(); ++i) {
      Recorded& r = streams_[i];
      uint64_t dropped = r.fileDropped;
      if (last)
        for (const auto& d : r.drops) dropped += d.second;
      const uint64_t start = r.fileFirstNs != 0 && r.fileFirstNs < startNs_ ? r.fileFirstNs : startNs_;
      w_.statistics(i, start, end > start ? end : start, r.fileReceived, r.lostKnown, dropped);
    }
    return w_.close();
  }

  // Before a packet of `bytes`: a new file when this one would grow beyond
  // the size asked for (with its statistics), or has lasted its time.
  bool rotateIfDue(uint32_t bytes) {
    const bool bySize = o_.rotateBytes > 0 && packets_ > 0 &&
                        static_cast<double>(w_.size() + bytes + closingBytes()) > o_.rotateBytes;
    bool byTime = false;
    if (o_.rotateSeconds > 0 && packets_ > 0) {
      const uint64_t now = clock_.nowNs();
      byTime = now > startNs_ && static_cast<double>(now - startNs_) >= o_.rotateSeconds * 1e9;
    }
    if (!bySize && !byTime) return true;
    return finish(false) && open();
  }

  void counted() { ++packets_; }

 private:
  uint64_t closingBytes() const {
    uint64_t n = 0;
    for (const Recorded& r : streams_) n += pcapng::Writer::statisticsBlockBytes(r.lostKnown);
    return n;
  }

  const RecordOptions& o_;
  std::vector<Recorded>& streams_;
  const RecordClock& clock_;
  pcapng::Writer w_;
  std::string name_;
  unsigned index_ = 0;
  uint64_t startNs_ = 0;
  uint64_t packets_ = 0;
};

// prepareRing before the start: the stream has no subscription yet (the
// on-demand kinds 7 and 21 get theirs at their start); ask again after it.
constexpr int kRingAfterStart = -1;

// The stream's ring: the records asked for (--ring, as dump asks), or the
// recorder's own choice, or what the server can give; then its size as it
// is, and a wake fill. 0, kRingAfterStart (beforeStart only), or fail()'s
// status.
int prepareRing(Session& s, unsigned long asked, Recorded& r, bool beforeStart) {
  const uint16_t kind = static_cast<uint16_t>(r.id.kind);
  client::RingCapacity ring;
  if (beforeStart) {
    if (s.setRingCapacity(kind, r.id.card, r.id.port, 0, &ring) != Status::Ok) {
      s.end();
      return fail("ring size request failed", "server gone");
    }
    if (ring.result == RES_STREAM_STATE) return kRingAfterStart;
  }
  if (asked != 0) {
    if (int rc = sizeDumpRing(s, r.id.card, asked, r.d)) return rc;
  } else {
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(kMaxRingRecords, kRingBytesPerStream / r.d.recordSize));
    if (s.setRingCapacity(kind, r.id.card, r.id.port, want, &ring) != Status::Ok) {
      s.end();
      return fail("ring size request failed", "server gone");
    }
    // Other rings of this client took the share: as many as are left.
    if (ring.result == RES_RING_SIZE && ring.available > ring.capacity)
      s.setRingCapacity(kind, r.id.card, r.id.port, ring.available, &ring);
  }
  if (s.setRingCapacity(kind, r.id.card, r.id.port, 0, &ring) != Status::Ok) {
    s.end();
    return fail("ring size request failed", "server gone");
  }
  // A ring of the server's (not a pass-through card's device queue, not a
  // server without ring sizes): its size is known, and its reads tell
  // lostCount.
  if (ring.result != RES_OK) return 0;
  r.capacity = ring.capacity;
  r.lostKnown = true;
  const uint32_t fill = std::min(kMaxWakeFill, std::max<uint32_t>(1, ring.capacity / 8));
  if (fill > 1) s.setWakeFill(kind, r.id.card, r.id.port, fill, &ring);
  return 0;
}

}  // namespace

std::string rotatedName(const std::string& path, unsigned index) {
  const std::string folder = folderOf(path);
  const std::string leaf = path.substr(folder.size());
  const size_t dot = leaf.find_last_of('.');
  char number[16];
  std::snprintf(number, sizeof number, "-%05u", index);
  if (dot == std::string::npos || dot == 0) return path + number;
  return folder + leaf.substr(0, dot) + number + leaf.substr(dot);
}

namespace {

class Recording {
 public:
  Recording(const RecordOptions& o, volatile sig_atomic_t* stop) : o_(o), stop_(stop), files_(o, streams_, clock_) {}
  int run();

 private:
  int setUp();
  // One read of one stream, its records written. False: the read or a write failed.
  bool readTurn(Recorded& r, uint32_t turn, bool* more);
  bool writeRecords(Recorded& r, const uint8_t* records, const uint64_t* stamps, uint32_t count);
  bool wantMore() const { return o_.count < 0 || static_cast<long>(total_) < o_.count; }
  int endAfterFailure();
  void stopStreams();
  void closeCards();
  void printSummary();

  const RecordOptions& o_;
  volatile sig_atomic_t* stop_;
  RecordClock clock_;
  std::vector<Recorded> streams_;
  std::vector<uint16_t> cards_;
  Files files_;
  Session s_;
  port::Handle ev_ = port::kNullHandle;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> stamps_;
  uint64_t total_ = 0;
  Status readStatus_ = Status::Ok;
  int32_t readResult_ = RES_OK;
  const Recorded* failedStream_ = nullptr;
};

int Recording::setUp() {
  if (o_.path != "-") {
    // A missing folder fails before the server is asked for anything.
    const std::string folder = folderOf(o_.path);
    struct stat st;
    if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return fail(("cannot record into " + o_.path).c_str(), "no such folder");
  }
  for (const RecordStream& a : o_.streams)
    for (const RecordStream& b : o_.streams)
      if (&a < &b && a.card == b.card && a.port == b.port && a.kind == b.kind)
        return badArgs(("card " + std::to_string(a.card) + " port " + std::to_string(a.port) + " kind " +
                        std::to_string(a.kind) + " is named twice").c_str());
  if (int rc = loginOrFail(s_)) return rc;
  client::ServerClock serverClock;
  if (s_.serverClock(&serverClock) == Status::Ok) clock_.pair(serverClock);
  RequestBlock b = s_.block();
  std::vector<RecordStream> wanted = o_.streams;
  if (o_.wholeCard >= 0) cards_.push_back(static_cast<uint16_t>(o_.wholeCard));
  for (const RecordStream& w : wanted)
    if (std::find(cards_.begin(), cards_.end(), w.card) == cards_.end()) cards_.push_back(w.card);
  for (uint16_t card : cards_) {
    int32_t r = 0;
    if (int rc = openCard(s_, card, &r)) return rc;
    if (o_.wholeCard == card) {
      std::vector<DumpStream> model;
      addModelStreams(s_, b, card, r, &model);
      for (const DumpStream& d : model) wanted.push_back({card, d.port, d.kind});
    }
  }
  if (wanted.empty()) {
    s_.end();
    return fail("no stream to record");
  }
  for (const RecordStream& w : wanted) {
    Recorded r;
    r.id = w;
    r.d.port = w.port;
    r.d.kind = w.kind;
    streams_.push_back(r);
  }
  ev_ = port::createEvent(nullptr);
  for (Recorded& r : streams_) {
    if (!describeStream(&r.d)) {
      s_.end();
      return fail(("kind " + std::to_string(r.id.kind) + " has no records to record").c_str());
    }
    r.model = cardModel(s_, r.id.card);
    const int ring = prepareRing(s_, o_.ringRecords, r, true);
    if (ring > 0) return ring;
    // The budget and the filters before the start (an on-demand stream's
    // subscription is made by its start: after it).
    if (ring != kRingAfterStart)
      if (int rc = setBudgetAndFilters(s_, r.id.card, o_.options, r.d)) return rc;
    if (int rc = attachAndStart(s_, b, r.id.card, r.d, ev_)) return rc;
    if (ring == kRingAfterStart) {
      if (int rc = prepareRing(s_, o_.ringRecords, r, false)) return rc;
      if (int rc = setBudgetAndFilters(s_, r.id.card, o_.options, r.d)) return rc;
      // What came in before the filters is kept out here.
      if (!o_.options.filters.empty()) r.d.filterHere = true;
    }
  }
  return 0;
}

bool Recording::writeRecords(Recorded& r, const uint8_t* records, const uint64_t* stamps, uint32_t count) {
  const uint64_t readAt = clock_.nowNs();  // for records without a stamp
  const uint32_t iface = static_cast<uint32_t>(&r - streams_.data());
  const uint32_t size = r.d.recordSize;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t position = r.taken + i;
    uint64_t dropped = 0;
    while (!r.drops.empty() && r.drops.front().first <= position) {
      dropped += r.drops.front().second;
      r.drops.pop_front();
    }
    if (!files_.rotateIfDue(pcapng::Writer::packetBlockBytes(size, dropped != 0))) return false;
    const uint8_t* rec = records + static_cast<size_t>(i) * size;
    if (r.d.filterHere && !o_.options.passes(rec)) continue;  // a server without filters: kept out here
    const uint64_t stamp = stamps[i] != 0 ? clock_.of(stamps[i]) : readAt;
    if (!files_.writer().packet(iface, stamp, rec, size, dropped)) return false;
    files_.counted();
    if (r.fileFirstNs == 0) r.fileFirstNs = stamp;
    r.fileReceived++;
    r.fileDropped += dropped;
    r.received++;
    if (o_.options.filters.empty()) r.gaps.see(cli::readDumpedRecord(rec, r.d.presenceAt).seq);
    total_++;
  }
  r.taken += count;
  return true;
}

bool Recording::readTurn(Recorded& r, uint32_t turn, bool* more) {
  buffer_.resize(static_cast<size_t>(turn) * r.d.recordSize);
  stamps_.assign(turn, 0);
  client::RecordsRead got;
  const Status st = s_.readRecords(static_cast<uint16_t>(r.id.kind), r.id.card, r.id.port, buffer_.data(),
                                   static_cast<uint32_t>(buffer_.size()), stamps_.data(), &got);
  if (!got.stamped) std::fill(stamps_.begin(), stamps_.end(), 0);
  // What the read learned of losses: they went missing one ring after its
  // first record (a full ring drops its newest arrivals), or before it.
  // (A read that failed before any answer tells nothing.)
  if (r.lostKnown && ((st == Status::Ok && got.result == RES_OK) || got.count != 0)) {
    const uint32_t rise = got.lostCount - r.lastLost;
    r.lastLost = got.lostCount;
    if (rise != 0) {
      r.lost += rise;
      r.drops.push_back({r.taken + r.capacity, rise});
    }
  }
  if (got.count != 0 && !writeRecords(r, buffer_.data(), stamps_.data(), got.count)) return false;
  if (st != Status::Ok) {
    readStatus_ = st;
    failedStream_ = &r;
    return false;
  }
  // 34: the ring was busy for a moment; anything else means the stream is
  // not ours any more.
  if (got.result != RES_OK && got.result != RES_RING_BUSY) {
    readResult_ = got.result;
    failedStream_ = &r;
    return false;
  }
  *more |= got.more;
  return true;
}

void Recording::stopStreams() {
  for (const Recorded& r : streams_) {
    bool ok;
    streamRequest(s_, r.id.card, r.d, r.d.stop, &ok);
  }
}

void Recording::closeCards() {
  RequestBlock b = s_.block();
  for (uint16_t card : cards_) {
    int32_t r = 0;
    b.setU16(kOffCard, card);
    s_.request(kTypeCardManagement, kSubtypeCloseCard, &r);
  }
}

void Recording::printSummary() {
  uint64_t lost = 0, gaps = 0;
  for (const Recorded& r : streams_) {
    lost += r.lost;
    gaps += r.gaps.gaps();
  }
  FILE* out = g_stdoutIsCapture ? stderr : stdout;
  if (g_json) {
    for (const Recorded& r : streams_)
      std::fprintf(out, "{\"card\":%u,\"port\":%u,\"kind\":%u,\"received\":%llu,\"lost\":%llu,\"gaps\":%llu}\n",
                   r.id.card, r.id.port, r.id.kind, static_cast<unsigned long long>(r.received),
                   static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.gaps.gaps()));
    std::fprintf(out, "{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu,\"files\":%u}\n",
                 static_cast<unsigned long long>(total_), static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(gaps), files_.count());
    return;
  }
  for (const Recorded& r : streams_)
    std::fprintf(stderr, "  card %u port %u kind %u: %llu records, %llu lost, %llu sequence gaps\n", r.id.card,
                 r.id.port, r.id.kind, static_cast<unsigned long long>(r.received),
                 static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.gaps.gaps()));
  std::fprintf(stderr, "%llu records recorded in %u file(s), %llu lost, %llu sequence gaps\n",
               static_cast<unsigned long long>(total_), files_.count(), static_cast<unsigned long long>(lost),
               static_cast<unsigned long long>(gaps));
}

int Recording::run() {
  if (int rc = setUp()) {
    if (ev_ != port::kNullHandle) port::closeHandle(ev_);
    return rc;
  }
  if (!files_.open()) {
    const int err = errno;
    stopStreams();
    closeCards();
    s_.end();
    port::closeHandle(ev_);
    return fail(("cannot create " + files_.name()).c_str(), std::strerror(err));
  }
  if (!g_json && !o_.quiet)
    std::fprintf(stderr, "recording %zu stream(s) into %s; Ctrl-C stops\n", streams_.size(),
                 files_.toStdout() ? "standard output" : files_.name().c_str());

  std::vector<client::StreamId> ids;
  for (const Recorded& r : streams_) ids.push_back({static_cast<uint16_t>(r.id.kind), r.id.card, r.id.port});
  const uint64_t startMs = port::monotonicMs();
  const bool tty = isatty(STDERR_FILENO) && !g_json;
  uint64_t lastShown = 0, lastTime = startMs;
  bool more = false, ok = true;
  auto timeUp = [&] { return o_.seconds > 0 && (port::monotonicMs() - startMs) >= o_.seconds * 1000; };
  while (ok && !*stop_ && wantMore() && !timeUp()) {
    bool ready = false;
    if (!more && s_.waitRecords(ev_, ids.data(), static_cast<int>(ids.size()), kWaitMs, &ready) != Status::Ok) {
      readStatus_ = Status::ServerGone;
      ok = false;
      break;
    }
    more = false;
    for (Recorded& r : streams_) {
      uint32_t turn = std::max<uint32_t>(1, kTurnBytes / r.d.recordSize);
      if (o_.count >= 0) {
        const long left = o_.count - static_cast<long>(total_);
        if (left <= 0) break;
        if (left < static_cast<long>(turn)) turn = static_cast<uint32_t>(left);
      }
      if (!(ok = readTurn(r, turn, &more))) break;
    }
    // Whole blocks reach the file at least once a turn; a turn that filled
    // its read goes again at once.
    if (ok && !more && !files_.writer().flush()) ok = false;
    if (ok && !files_.rotateIfDue(0)) ok = false;
    const uint64_t now = port::monotonicMs();
    if (tty && now - lastTime >= 1000) {
      uint64_t lost = 0;
      for (const Recorded& r : streams_) lost += r.lost;
      std::fprintf(stderr, "\r%llu records, %.0f/s, %llu lost   ", static_cast<unsigned long long>(total_),
                   (total_ - lastShown) * 1000.0 / (now - lastTime), static_cast<unsigned long long>(lost));
      lastShown = total_;
      lastTime = now;
    }
  }
  if (tty) std::fprintf(stderr, "\n");
  if (!ok) return endAfterFailure();

  // Asked to end: what the rings hold now is written, each ring read until
  // it was seen empty, and then the streams stop. (Not the other way round:
  // the stop of an on-demand stream, kinds 7 and 21, gives its subscription
  // up, ring and all.)
  for (Recorded& r : streams_) {
    for (bool more2 = true; more2 && wantMore();) {
      uint32_t turn = std::max<uint32_t>(1, kTurnBytes / r.d.recordSize);
      if (o_.count >= 0) turn = static_cast<uint32_t>(std::min<long>(turn, o_.count - static_cast<long>(total_)));
      more2 = false;
      if (!readTurn(r, turn, &more2)) return endAfterFailure();
    }
  }
  stopStreams();
  const bool finished = files_.finish(true);
  closeCards();
  s_.end();
  port::closeHandle(ev_);
  if (!finished) {
    const int err = files_.writer().error();
    if (err == EPIPE) return 0;
    return fail(("cannot write " + files_.name()).c_str(), std::strerror(err));
  }
  if (!o_.quiet) printSummary();
  return 0;
}

// After a failed read or write: the file ends with what it holds (with its
// statistics where it can still take them), the streams stop, the cards
// close, the session ends.
int Recording::endAfterFailure() {
  const int writeError = files_.writer().error();
  if (writeError == 0) files_.finish(true);
  else files_.writer().close();
  stopStreams();
  closeCards();
  s_.end();
  port::closeHandle(ev_);
  if (writeError == EPIPE) {
    // The reader of the pipe went away (Wireshark stopped the capture): an
    // end as asked.
    if (!g_json && !o_.quiet && !files_.toStdout())
      std::fprintf(stderr, "%s: the reader of %s went away; recording ended\n", g_program, files_.name().c_str());
    return 0;
  }
  if (writeError != 0) {
    const std::string detail = std::string(std::strerror(writeError)) +
                               (files_.toStdout() ? "" : "; the file keeps every block written whole before");
    return fail(("cannot write " + files_.name()).c_str(), detail.c_str());
  }
  const std::string which = failedStream_ == nullptr ? std::string()
                            : "card " + std::to_string(failedStream_->id.card) + " port " +
                                  std::to_string(failedStream_->id.port) + " kind " +
                                  std::to_string(failedStream_->id.kind);
  if (readStatus_ == Status::ServerGone || readStatus_ == Status::NotLoggedIn) return fail("server gone");
  if (readStatus_ != Status::Ok)
    return fail(("cannot read " + which).c_str(), client::statusText(readStatus_));
  return fail((which + " ended under the recorder (result " + std::to_string(readResult_) + ")").c_str(),
              serverResultText(readResult_) ? serverResultText(readResult_) : "");
}

}  // namespace

int record(const RecordOptions& o, volatile sig_atomic_t* stop) {
#ifdef SIGPIPE
  // A pipe whose reader went away fails the write (EPIPE) instead of ending
  // the process, so the recording ends in order.
  signal(SIGPIPE, SIG_IGN);
#endif
  Recording r(o, stop);
  return r.run();
}

}  // namespace qiv::ctl
