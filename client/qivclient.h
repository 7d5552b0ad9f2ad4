// The client library: log in to the server, send requests one at a time
// through the shared request block, and end the session.
//
//   qiv::client::Session s;
//   if (s.login() != qiv::client::Status::Ok) ...;
//   s.block().setU16(qiv::kOffCard, 0);  // card 0
//   int32_t result;
//   s.request(qiv::kTypeCardManagement, qiv::kSubtypeOpenCard, &result);  // open it
//   s.end();
//
// A Session is used by one thread at a time. Every wait has a time limit or
// watches the server process, so no call hangs when the server is gone.
// A session logged in with LoginOptions::resume gives itself back to the next
// server on its own when its server goes away (client/resume.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "client/resume.h"
#include "core/channel/request_block.h"
#include "core/streams/record_filter.h"
#include "port/port.h"

namespace qiv::client {

enum class Status {
  Ok = 0,
  NoServer = 1,    // nobody answered the login in time
  Refused = 2,     // the server answered the login with 0, every try
  ServerGone = 3,  // the server process ended while we waited
  Failed = 4,      // a local failure (objects could not be made)
  Timeout = 5,     // the request took longer than the caller allowed
  NotLoggedIn = 6,
  Unsafe = 7,      // the directory of this user's objects is not safe to use
  BadArgument = 8,  // a buffer too small for one record, or a null one
  Resuming = 9,     // the session is resuming after its server went away; the
                    // request was not sent (the caller's time limit passed
                    // first, or a call from the resume callback)
};
// For Unsafe: the message of this thread's last login, which names the
// directory, its owner and what to do.
const char* statusText(Status s);

// A seam for tests: called right after a login was posted (its pid in the
// slot, LOG_REQ set), with the login lock held. Null, and so free, in a real
// run.
void setLoginPostedHook(void (*hook)());

struct LoginOptions {
  int answerTimeoutMs = 3000;  // wait for the login answer
  int lockTimeoutMs = 10000;   // wait for another client's login to finish
  int refusedRetries = 5;      // further tries after a refused login
  // Resume by itself when the server goes away: wait up to resumeTimeoutMs
  // for a server to come back, log in there and give back the cards, events,
  // streams, ring sizes and wake fills the session held (docs/channel.md).
  bool resume = false;
  int resumeTimeoutMs = 30000;
  ResumeCallback onResume = nullptr;  // told of every change of state (may be null)
  void* resumeContext = nullptr;      // handed to onResume
};

// What Session::readRecords read.
struct RecordsRead {
  uint32_t count = 0;       // records in the caller's buffer, back to back
  uint32_t recordSize = 0;  // bytes of one record
  int32_t result = 0;       // the server's last result code
  uint32_t lostCount = 0;   // the subscription's lostCount (batch read only, else 0)
  bool more = false;        // the buffer filled up before the ring was seen empty
  // A resuming session: the first read of the stream since the session
  // resumed. The records the stream lost across the restart: gapLost when
  // gapKnown, else not known (the server that went away took its ring and
  // the device's queue with it).
  bool resumed = false;
  bool gapKnown = false;
  uint64_t gapLost = 0;
  // A stamped read (stamps asked for): the stamps are the server's, one per
  // record read, from the server's clock (serverClock). False: the server,
  // or the path this read took, has none; every stamp is 0 (not known).
  bool stamped = false;
};

// What Session::serverClock answered: the clock that stamps every record
// (the machine's monotonic clock, port::monotonicNs(), the same in every
// process of the machine) and its relation to the wall clock, taken once when
// the server started.
struct ServerClock {
  // 1; 25 a server without stamps (its records are read with stamp 0, and
  // every field here is 0).
  int32_t result = 0;
  uint64_t stampAtStart = 0;   // the clock at the pairing
  uint64_t wallAtStart = 0;    // the wall clock then: ns since 1970-01-01 UTC
  uint64_t stampNow = 0;       // the clock as the server answered
  uint32_t uncertaintyNs = 0;  // how far the pairing may be off
  uint32_t source = 0;         // kClockMonotonicLinux or kClockPerformanceCounter
  // A stamp's wall time in ns since 1970 UTC: wallAtStart + (stamp -
  // stampAtStart). 0 for the stamp 0 (not known) or without a pairing.
  uint64_t wallOf(uint64_t stamp) const {
    return stamp == 0 || result != RES_OK ? 0 : wallAtStart + (stamp - stampAtStart);
  }
};

// Whether the server serves the batch read; learned from the first answer.
enum class BatchRead { Unknown, Yes, No };
// Whether the server hands rings over for direct reads (the map request);
// learned from the first answer.
enum class DirectRead { Unknown, Yes, No };

// One subscription's stream, for waitRecords.
struct StreamId {
  uint16_t kind;  // the request family and stream kind
  uint16_t card;
  uint16_t port;
};

// What Session::setRingCapacity or Session::setWakeFill answered.
struct RingCapacity {
  // The server's result: 1 done; 25 a server without ring sizes (the ring
  // stays as it was made, every other field 0); 46 more records than the
  // server gives this ring (nothing changed; `available` says how many it
  // would); 6 no subscription; 5 a pass-through card; 34 ring lock busy.
  int32_t result = 0;
  uint32_t capacity = 0;     // records the ring holds after the request
  uint32_t count = 0;        // unread records in it
  uint32_t lostCount = 0;    // the subscription's lostCount
  uint32_t maxCapacity = 0;  // the most records a ring of the kind may hold
  uint32_t available = 0;    // the most this ring may hold now (ring size only)
  uint32_t wakeFill = 0;     // records held before the event is signalled (0: every group)
  uint32_t budgetUs = 0;     // the latency budget, microseconds (0: none)
};

// What Session::setFilters answered.
struct FilterResult {
  // The server's result: 1 taken; 25 a server without filters (every record
  // reaches the ring, every other field 0); 47 (RES_FILTER) a bad entry,
  // count or mode (nothing changed: badEntry and why say which); 46 no
  // memory; 6 no subscription; 5 a pass-through card; 34 ring lock busy.
  int32_t result = 0;
  uint32_t entries = 0;   // entries in force after the request (0: none)
  uint32_t mode = 0;      // their mode: filter::kAccept or filter::kReject
  uint32_t badEntry = 0;  // the first entry refused (the count for a bad count or mode)
  uint32_t why = 0;       // filter::Check
  uint64_t filtered = 0;  // records kept out of the ring since the stream was started
};

class Resumer;  // a resuming session's books and thread (client/resume_internal.h)

class Session {
 public:
  Session() = default;
  ~Session();  // ends the session if still logged in
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status login(const LoginOptions& opt = LoginOptions());
  // The shared block: fill arguments before request(), read answers after.
  RequestBlock block() const { return RequestBlock{base_}; }
  // Sends one request and waits for its answer; timeoutMs < 0 waits as long
  // as the server lives. *result gets the block's `result` afterwards.
  // Status::Timeout: the server may still serve the request; its answer is
  // let go by the next request, which waits for it first (within its own
  // time limit: Status::Timeout again, and nothing sent, when it has not come).
  Status request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs = -1);
  // Type 0xFFFF; the server then releases what the client still holds.
  Status end(int timeoutMs = 5000);

  // Makes `event` (an event of this process) usable by the server and
  // returns the value to put into a request, 0 on failure. A resuming session
  // hands out values that stay valid across a resume and puts the server's
  // own value of the day into each request that attaches one.
  uint32_t giveEvent(port::Handle event);

  // Reads up to outLen / record size records of one started subscription
  // (kind: the request family and stream kind) into out, in ring order, each
  // with the overflow mark as the one-record read hands it out. Uses the
  // server's batch read when the server has it (one request per block full),
  // else the family's one-record read, one request per record. Stops at an
  // empty ring, a full buffer or a result other than 1 (records read before
  // it are kept and counted). A kind without records answers result 6
  // without a request. timeoutMs applies to each request.
  // Where the server offers it, the records are taken straight from the
  // subscription's ring, mapped at the first read (no request per read);
  // then the batch read, then one record per request: the same records,
  // marks and lostCount in every case.
  Status readRecords(uint16_t kind, uint16_t card, uint16_t port, void* out, uint32_t outLen,
                     RecordsRead* got, int timeoutMs = -1);
  // The same, and each record's stamp into `stamps` (room for outLen /
  // record size entries; null: as above): the time the server's stream
  // thread read the record from the device library, on the server's clock
  // (serverClock). Read directly from a version-2 ring or with the stamped
  // batch read; from a server without stamps (or through the one-record
  // read) every stamp is 0 and got->stamped is false. The same record has
  // the same stamp on every path.
  Status readRecords(uint16_t kind, uint16_t card, uint16_t port, void* out, uint32_t outLen,
                     uint64_t* stamps, RecordsRead* got, int timeoutMs = -1);
  BatchRead batchRead() const { return batch_; }
  DirectRead directRead() const { return direct_; }
  // The server's clock and its relation to the wall clock (type
  // kTypeServerClock). Status::Ok whenever the server answered; a server
  // without it answers 25 (got->result).
  Status serverClock(ServerClock* got, int timeoutMs = -1);

  // Waits up to timeoutMs (< 0: as long as the server lives) until one of the
  // `count` streams has records to read, or `event` (the event given to the
  // server for them) is signalled. For the rings this session reads
  // directly it first tells the server it is about to wait, so a server
  // signals such a client only then: a client that keeps up costs it no
  // signal per record. A ring with a wake fill (setWakeFill) counts as
  // having records once it holds that many; one with a latency budget
  // (setLatencyBudget) also once its oldest record has waited the budget. *ready: records may be there
  // (false: the time passed). Status::Ok unless the server is gone.
  Status waitRecords(port::Handle event, const StreamId* streams, int count, int timeoutMs, bool* ready);

  // Asks the server for room for `records` records in the ring of one
  // subscription (0: changes nothing, only answers). Unread records stay, in
  // order; a ring made smaller than its unread records keeps the oldest and
  // counts the rest lost. A server without the request answers 25, which is
  // no failure: the ring keeps the size it was made with (512 records; 256 for
  // kinds 7 and 21). Status::Ok whenever the server answered.
  Status setRingCapacity(uint16_t kind, uint16_t card, uint16_t port, uint32_t records,
                         RingCapacity* got, int timeoutMs = -1);
  // Asks the server to signal the client's event for one subscription only
  // once its ring holds `fill` records (1: after every group, as made), or the
  // ring is full or dropped a record: fewer wake-ups for a client that reads
  // everything when woken. Such a client must wait with a time limit of its
  // own and read when it passes, or records below the fill wait for the next
  // ones. 0 only answers. A server without it answers 25: every group
  // signals, as before.
  Status setWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill, RingCapacity* got,
                     int timeoutMs = -1);
  // Gives one subscription a latency budget of `budgetUs` microseconds (0:
  // none, as made): while its ring holds fewer records than the wake fill
  // (with a budget and no wake fill: half the ring), the server wakes the
  // client once the oldest record it was not woken for has waited that
  // long, so records share wake-ups; waitRecords returns by the same rule.
  // A server without budgets answers 25: every group signals, as before.
  Status setLatencyBudget(uint16_t kind, uint16_t card, uint16_t port, uint32_t budgetUs, RingCapacity* got,
                          int timeoutMs = -1);
  // Replaces the filters of one subscription (count 0: none) with `entries`
  // (core/streams/record_filter.h): from then on the server stores in its
  // ring only the records that pass (mode filter::kAccept: those that match
  // an entry; filter::kReject: those that match none). Records kept out are
  // not lost. At most 32 entries; a list with a bad entry is refused whole
  // (47). A server without filters answers 25: every record reaches the ring.
  Status setFilters(uint16_t kind, uint16_t card, uint16_t port, uint32_t mode, const filter::Entry* entries,
                    uint32_t count, FilterResult* got, int timeoutMs = -1);
  // The filters in force and the records they kept out (the request's
  // subtype 1).
  Status queryFilters(uint16_t kind, uint16_t card, uint16_t port, FilterResult* got, int timeoutMs = -1);
  // Tests and benchmarks: read one record per request even from a server
  // that has the batch read.
  void useOneRecordReads(bool on) { oneRecordOnly_ = on; }
  // Tests and benchmarks: read through requests even from a server that
  // hands rings over.
  void useDirectReads(bool on) { noDirect_ = !on; }

  // Logged in, and neither ended nor given up by a resume.
  bool loggedIn() const;
  uint32_t serverPid() const;

  // A resuming session: where it stands and what its last resume did
  // (ResumeState::Off for a session without resume).
  ResumeState resumeState() const;
  ResumeReport resumeReport() const;

  struct DirectRing;  // a ring this session maps (direct_ring.cc)

 private:
  friend class Resumer;
  // The login itself. `keepWaiting` (may be null) is asked between slices
  // of the wait for the answer; false gives the login up as a time-out does.
  Status loginChannel(const LoginOptions& opt, bool (*keepWaiting)(void*), void* context);
  Status ringRequest(uint16_t subtype, uint16_t kind, uint16_t card, uint16_t port, uint32_t value,
                     RingCapacity* got, int timeoutMs);
  // One request of readRecords; *epoch as Resumer::request.
  Status readRequest(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs, uint64_t* epoch);
  // Waits for `ev` while the server lives, looking at it every sliceMs; with
  // abandon, also ends (as Status::Resuming) soon after *abandon turns true.
  Status waitAnswer(port::Handle ev, int timeoutMs, const std::atomic<bool>* abandon = nullptr,
                    int sliceMs = 200);
  Status send(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs);  // over the channel
  // After a request's wait for its answer ran out of time: takes the request
  // back when the server never took it, else the answer is owed.
  void noteUnanswered();
  // Waits up to timeoutMs (< 0: as long as the server lives) for an owed
  // answer and lets it go, looking at the server every sliceMs. Ok when no
  // answer is owed (any more).
  Status settleOwedAnswer(int timeoutMs, int sliceMs = 200);
  bool openChannel(uint32_t me);  // our three channel objects; false if any failed
  void closeChannel();
  // The direct path (direct_ring.cc).
  DirectRing* directRing(uint16_t kind, uint16_t card, uint16_t port, bool map, int timeoutMs,
                         Status* status = nullptr);
  bool readDirect(uint16_t kind, uint16_t card, uint16_t port, uint8_t* out, uint32_t room,
                  uint64_t* stamps, RecordsRead* got, int timeoutMs, Status* status);
  // The map request of readDirect: the stamped layout first, the plain one
  // from a server without it. *subtype gets the subtype that answered.
  Status mapRequest(uint16_t kind, uint16_t card, uint16_t port, int timeoutMs, int32_t* result,
                    uint16_t* subtype);
  void rememberWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill);
  void rememberBudget(uint16_t kind, uint16_t card, uint16_t port, uint32_t budgetUs);
  Status filterRequest(uint16_t subtype, uint16_t kind, uint16_t card, uint16_t port, uint32_t mode,
                       const filter::Entry* entries, uint32_t count, FilterResult* got, int timeoutMs);
  void dropRings();
  // Unmaps the rings of a server that went; each entry keeps the wake fill
  // the session's restore gave the new server.
  void leaveRings();
  // A resuming session, on the caller's thread: forgets what was learned from
  // a server that went (the read path, the mapped rings) once a resume is done.
  void followResume();

  uint32_t serverPid_ = 0;
  uint64_t serverStart_ = 0;
  port::Handle req_ = 0, ack_ = 0, mem_ = 0;
  uint8_t* shared_ = nullptr;  // the channel's request block
  uint8_t* base_ = nullptr;    // the block the caller fills: shared_, or the resumer's own
  // The server took a request whose wait ran out of time: it may still write
  // the block, and it sets ACK when it is done. No request is sent before that
  // ACK came, or it would take the late ACK as its own answer (and every
  // later request the answer of the one before it).
  bool answerOwed_ = false;
  BatchRead batch_ = BatchRead::Unknown;
  // Whether the server has the stamped batch read (subtype 1) and maps rings
  // with their stamps (map subtype 1); learned from the first answer, and
  // forgotten at a resume, as batch_ and direct_ are.
  BatchRead stampedBatch_ = BatchRead::Unknown;
  DirectRead stampedMap_ = DirectRead::Unknown;
  // A resuming session: the server generation (Resumer::epoch) that batch_,
  // direct_ and rings_ were learned from. The caller's thread only.
  uint64_t learnedEpoch_ = 1;
  bool oneRecordOnly_ = false;
  DirectRead direct_ = DirectRead::Unknown;
  bool noDirect_ = false;
  DirectRing* rings_ = nullptr;  // kMaxDirectRings entries once the first ring is mapped
  Resumer* resume_ = nullptr;  // a resuming session's books and thread (owned)
};

}  // namespace qiv::client
