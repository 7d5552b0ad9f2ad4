// Resuming sessions, inside the client library: the books of what a session
// holds, kept from the requests that succeed through it (resume_books.cc),
// and the Resumer, which watches the server and gives the session back to
// the next one (resumer.cc). Session (session.cc) only calls into it.
// docs/channel.md, "Resuming sessions".
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "client/qivclient.h"
#include "core/streams/record_filter.h"
#include "core/channel/request_block.h"
#include "port/port.h"
#include "port/thread_annotations.h"

namespace qiv::client {

// ---- The books: plain data over fixed tables, and plain functions ---------

constexpr int kBookCards = 16;
constexpr int kBookStreams = 256;  // a server has no more subscriptions than this
constexpr int kBookGifts = 1024;   // nor more events given to it by one client

struct CardBook {
  bool open = false;        // the session holds the card open
  bool modelKnown = false;  // model holds what device information answered
  uint32_t model = 0;
};

// A map request's answer (type kTypeMapRing): what the direct path needs
// to open the ring's mapping. result 0: no answer.
struct RingMapAnswer {
  int32_t result = 0;
  uint32_t capacity = 0, recordSize = 0, bytes = 0, epoch = 0, headerBytes = 0;
  uint16_t subtype = 0;       // the map request's: kSubtypeMapPlain or kSubtypeMapStamped
  uint32_t slotBytes = 0;  // subtype 1: bytes per slot, a record and its stamp
  char name[kMapNameSize + 1] = {};
};
// The answer in `b` to a map request of `subtype`, whose result was `result`
// (direct_ring.cc).
RingMapAnswer mapAnswerOf(const RequestBlock& b, int32_t result, uint16_t subtype);

// One (kind, card, port) the session used. Invariant: gift is 0 or the
// stable value of a live GiftBook whose holders count this book.
struct StreamBook {
  bool used = false;
  uint16_t kind = 0, card = 0, port = 0;
  bool onDemand = false;     // made by an ensure request (kinds 7, 21), and made again so
  uint32_t gift = 0;         // the stable value of the event attached (0: none)
  bool started = false;
  uint32_t ringRecords = 0;  // asked-for ring size (0: the ring as the server made it)
  uint32_t wakeFill = 0;     // asked-for wake fill (0: as made)
  uint32_t budgetUs = 0;     // asked-for latency budget (0: none)
  // The filters in force (filterCount 0: none), as the last accepted filter
  // request gave them.
  uint32_t filterMode = 0;
  uint32_t filterCount = 0;
  filter::Entry filters[filter::kMaxFilterEntries];
  // Nothing unread in the ring and nothing on its way: not started, and read
  // (or cleared) empty since it last was. A loss then loses nothing.
  bool quiet = true;
  bool gapUnknown = false;   // a loss of this round could have lost records
  bool gapToTell = false;    // the first read in gapEpoch tells the gap
  uint64_t gapEpoch = 0;
  // The caller reads the ring directly (a map request of its succeeded): a
  // restore maps it on the new server too, and keeps the answer in `map` for
  // the caller's thread, which takes it once in mapEpoch.
  bool mapped = false;
  uint16_t mapSubtype = 0;   // the layout the caller mapped it in (its map request's subtype)
  RingMapAnswer map;
  uint64_t mapEpoch = 0;     // 0: no answer to take
};

// One event given to the server. The caller holds `stable`; the server of
// the day knows the event as `current`.
struct GiftBook {
  uint32_t stable = 0;      // 0: entry free
  port::Handle event = 0;   // the library's own handle to the caller's event
  uint32_t current = 0;     // its value in the current server (0: not given there)
  uint32_t holders = 0;     // stream books that have it attached
};

struct ResumeBooks {
  CardBook cards[kBookCards];
  StreamBook streams[kBookStreams];
  GiftBook gifts[kBookGifts];
};

// What a request does to the books, from its type and subtype.
enum class BookOp {
  None, OpenCard, CloseCard, SetEvent, EnsureSetEvent, Start, EnsureStart, Stop, StopRelease,
  Clear, Read, BatchRead, RingSize, WakeFill, MapRing, LatencyBudget, Filters,
};
struct RequestShape {
  BookOp op = BookOp::None;
  uint16_t kind = 0;      // the stream kind (family requests; the batch read, ring and map requests
                          // name it at kOffRingKind)
  bool portZero = false;  // the row passes port 0 whatever kOffPort holds (kind 17)
  uint16_t eventAt = 0;   // set-event rows: where the event value is
};
RequestShape shapeOf(uint16_t type, uint16_t subtype);

// The book of (kind, card, port); with make, a new one when there is none
// (nullptr when the table is full).
StreamBook* streamBook(ResumeBooks& b, uint16_t kind, uint16_t card, uint16_t port, bool make);
GiftBook* giftOf(ResumeBooks& b, uint32_t stable);
// Books an event just given to the server as serverValue (`event`: the
// library's own handle, closed when the entry goes); returns the value the
// caller gets: serverValue itself unless another live gift was handed that
// value already. 0 when the table is full.
uint32_t addGift(ResumeBooks& b, port::Handle event, uint32_t serverValue);
// The value a request must carry for what the caller put there: the current
// server's value of a gift the books hold (0 when it is not given there),
// anything else as it is.
uint32_t serverValueOf(const ResumeBooks& b, uint32_t value);
// Takes `request` (the block as the caller filled it) and the server's
// `answer` into the books. `result` is the answer's result.
void noteAnswer(ResumeBooks& b, const RequestShape& shape, const RequestBlock& request,
                const RequestBlock& answer, int32_t result);
// Forgets a stream: its attached gift lets go (and goes when nothing else
// holds it, as the server closes it then).
void dropStream(ResumeBooks& b, StreamBook* s);
// A stream lets go of the gift `stable` (0: none): the gift goes, its handle
// closed, once no stream holds it, as the server closes it then.
void letGo(ResumeBooks& b, uint32_t stable);
// The books know `card` as a pass-through card, whose device keeps a
// stream's event whatever it answered.
bool passThrough(const ResumeBooks& b, uint16_t card);
// Frees every entry, closing the library's own event handles.
void clearBooks(ResumeBooks& b);

// ---- The Resumer -----------------------------------------------------------

// A seam for tests: called on the caller's thread right after a request of a
// resuming session was handed to the server (REQ set), so a test can end the
// server while it is certainly in flight. Null, and so free, in a real run.
using RequestSentHook = void (*)(uint16_t type, uint16_t subtype);
void setRequestSentHook(RequestSentHook hook);

class Resumer {
 public:
  Resumer(Session& session, const LoginOptions& opt);
  ~Resumer();
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;

  bool start();  // the watching thread; false when it cannot be started
  // Ends the thread (waking it from any wait) and waits for it. Afterwards
  // the session's channel belongs to the caller's thread again.
  void stop();

  uint8_t* callerBlock() { return block_; }
  // A request of the caller: waits while the session resumes (at most
  // timeoutMs when >= 0: then Status::Resuming, nothing sent), sends the
  // caller's block with the server's event values in it, and takes the
  // answer into the books and back into the caller's block. With epoch: 0
  // sends in any epoch and writes the one served in; another value sends
  // only in that epoch (else Status::Resuming, nothing sent).
  Status request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs, uint64_t* epoch);
  uint32_t giveEvent(port::Handle event);
  // The first read of a stream in the epoch its gap leads into tells the gap.
  void tellGap(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RecordsRead* got);
  // A read of the caller's own mapping of a ring of the server of `epoch`:
  // tells the gap as tellGap, and books a stopped stream read empty as quiet
  // (the batch read's answer does that for the requests).
  void tookFromRing(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RecordsRead* got);
  // The restore's map answer of a ring, for the caller's thread: true once
  // per resume, when the resume into `epoch` mapped it.
  bool takeMapAnswer(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RingMapAnswer* out);
  // The wake fill the books give the stream's ring (0: as the server made it).
  uint32_t wakeFillOf(uint16_t kind, uint16_t card, uint16_t port) const;
  uint32_t budgetOf(uint16_t kind, uint16_t card, uint16_t port) const;  // the latency budget booked (us)

  uint64_t epoch() const;
  // True on the library's own thread (in the resume callback).
  bool onOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  ResumeState state() const { return static_cast<ResumeState>(state_.load()); }
  ResumeReport report() const;
  uint32_t serverPid() const { return serverPid_.load(); }

 private:
  void run();
  // Nobody uses the channel, and the session serves (no loss seen) or gave up.
  bool channelFree() const REQUIRES(mu_);
  // Waits until the channel is free (timeoutMs < 0: as long as it takes);
  // takes it. False on time-out.
  bool takeChannel(int timeoutMs) REQUIRES(mu_);
  // Waits until nobody uses the channel, or the stop.
  void waitChannelIdle() REQUIRES(mu_);
  void releaseChannel();
  void setState(ResumeState s) REQUIRES(mu_);
  void announce();  // the callback, outside mu_
  void wakeCaller();
  bool serverAlive() const;
  // The loss: the channel goes, the books note what the loss may cost.
  void lose();
  // One attempt to log in to a server that is there and give the session
  // back to it. False when it did not come to an end (the server went too,
  // none answered, the stop).
  bool resumeOnce(uint64_t deadline);
  bool restore(ResumeBooks& books, ResumeReport& report);
  // The one place where one subscription is given back: its event, ring
  // size, wake fill and start at the server, and its state in this process.
  // False when it got no answer; *restored false when the server refused a
  // part (that part is then gone from the books).
  bool restoreSubscription(ResumeBooks& books, StreamBook& s, bool* restored);
  // A request of the library's own over the channel; false when it got no
  // answer (the server went, or the stop).
  bool ownRequest(uint16_t type, uint16_t subtype, int32_t* result);
  void learnModel(uint16_t card);
  // Before a request goes out: waits (within timeoutMs) for the answer owed
  // to a request of the caller that timed out, and takes it into the books,
  // as its request would have. The channel is the caller's (busy_).
  Status settleOwedAnswer(int timeoutMs);
  static bool keepWaitingForLogin(void* self);

  Session& s_;
  LoginOptions opt_;
  uint8_t block_[kRequestBlockSize] = {};  // the caller's block; touched by the caller's thread only
  // The request whose answer is owed (Session::answerOwed_), as it was sent:
  // the books take the answer when it comes. Touched by the one that has the
  // channel.
  uint8_t owedRequest_[kRequestBlockSize] = {};
  RequestShape owedShape_;

  mutable port::Mutex mu_;  // made by start(), closed by the destructor
  port::CondVar changed_;  // state_ or busy_ changed (waited on with mu_)
  bool busy_ GUARDED_BY(mu_) = false;  // someone uses the channel (a request, a restore)
  uint64_t epoch_ GUARDED_BY(mu_) = 1;  // one more after every completed resume
  ResumeBooks books_ GUARDED_BY(mu_);
  ResumeReport report_ GUARDED_BY(mu_);
  uint64_t lostAt_ GUARDED_BY(mu_) = 0;  // the loss that the resume under way answers (0: none)
  // Requests of the caller and of the thread go over the session's channel
  // (s_.shared_, req_, ack_), which only the one that set busy_ touches.

  std::atomic<int> state_{static_cast<int>(ResumeState::Serving)};
  std::atomic<uint32_t> serverPid_{0};
  std::atomic<bool> lostSeen_{false};  // a request of the caller found the server gone
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> threadId_{};
  port::Handle wake_ = port::kNullHandle;  // wakes the thread's waits (a loss seen, the stop)
  std::thread thread_;
};

}  // namespace qiv::client
