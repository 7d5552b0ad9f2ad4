// The live view's reader thread: a client session that reads the streams the
// pages view (live_view.h states the rules).
#include "web/live_view.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "core/families/record_reads.h"
#include "core/families/stream_subtypes.h"

namespace qiv::web {

namespace {

using client::Session;
using client::Status;

// Login failures and single streams that fail to start share this delay, and it also limits the
// sleep while no wanted stream is being read.
constexpr int kLoginRetryMs = 1000;  // a failed login is tried again after this
constexpr int kWaitMs = 100;         // one wait for records
// Together with kTurnsPerWake this bounds one stream's share of a wake: 8 reads of 256 records, so
// 2048 records at most. What is left over is read on the next pass.
constexpr uint32_t kReadTurn = 256;  // records per read, at most
constexpr int kTurnsPerWake = 8;     // reads of one stream before the others get theirs

// A stream being read: the family's subtypes and the record layout.
struct Active {
  StreamKey key;
  uint16_t setEvent = 0, start = 0, stop = 0;
  uint32_t recordSize = 0, presenceAt = 4;
};

// The family's subtypes for the stream operations, from its table (as qivctl
// dump finds them). False for a kind without records.
bool describe(Active* a) {
  StreamSubtypes sub;
  const RecordRead* rr = recordReadOf(a->key.kind);
  if (rr == nullptr || !streamSubtypesOf(a->key.kind, &sub)) return false;
  a->setEvent = sub.setEvent;
  a->start = sub.start;
  a->stop = sub.stop;
  a->recordSize = rr->recordSize;
  a->presenceAt = rr->presenceOffset;
  return true;
}

// Builds the text a page shows as a stream's problem. With no text for the number, the meaning is
// left out: "the stream does not start (result 7)".
std::string resultProblem(const char* what, int32_t r) {
  const char* meaning = serverResultText(r);
  return std::string(what) + " (result " + std::to_string(r) + (meaning ? std::string(": ") + meaning : "") + ")";
}

}  // namespace

// What only the reader thread touches.
struct LiveView::Reader {
  std::unique_ptr<Session> session;
  // One event serves every stream: begin() gives it to the server for each of them, and run()
  // waits on it for all. It outlives any single session.
  port::Handle event = port::kNullHandle;
  std::vector<Active> active;
  // Cards opened by this session and not closed yet; each is listed once, however many of its
  // streams are read.
  std::vector<uint16_t> openCards;
  std::vector<uint8_t> buffer;
  // Streams that would not begin, and when to try them again.
  std::vector<std::pair<StreamKey, uint64_t>> retryAt;

  // Sends one stream operation through the session's request block. *ok says whether the exchange
  // itself worked and the return value is the server's answer, so *ok has to be checked first.
  int32_t streamRequest(const Active& a, uint16_t subtype, bool* ok) {
    RequestBlock b = session->block();
    b.setU16(kOffCard, a.key.card);
    b.setU16(kOffPort, a.key.port);
    int32_t r = 0;
    *ok = session->request(static_cast<uint16_t>(a.key.kind), subtype, &r, 5000) == Status::Ok;
    return r;
  }
  // False means the exchange failed, not that the server refused; a refusal comes back in *r with
  // true.
  bool cardRequest(uint16_t subtype, uint16_t card, int32_t* r) {
    session->block().setU16(kOffCard, card);
    return session->request(kTypeCardManagement, subtype, r, 5000) == Status::Ok;
  }
  // Forgets a session whose server went away (what it held went with it).
  void lose() {
    session.reset();
    active.clear();
    openCards.clear();
  }
  // Without a session nothing is sent. A failed exchange ends in lose(), which clears active, so
  // no reference into active may be used after this call.
  void stopStream(const Active& a) {
    bool ok = true;
    if (session) streamRequest(a, a.stop, &ok);
    if (!ok) lose();
  }
  // Closes each card that neither an active nor a wanted stream needs. With ports 0 and 1 of card
  // 2 being read, dropping port 0 leaves the card open for port 1.
  void closeUnused(const std::vector<StreamKey>& wanted) {
    for (size_t i = 0; i < openCards.size();) {
      const uint16_t card = openCards[i];
      // The wanted list counts as well, so a card stays open while its only stream waits for
      // another attempt to start.
      bool used = std::any_of(active.begin(), active.end(), [&](const Active& a) { return a.key.card == card; }) ||
                  std::any_of(wanted.begin(), wanted.end(), [&](const StreamKey& k) { return k.card == card; });
      if (used) {
        ++i;
        continue;
      }
      int32_t r = 0;
      if (session && !cardRequest(kSubtypeCloseCard, card, &r)) {
        lose();
        return;
      }
      // The next card moves into position i, so i is not advanced here.
      openCards.erase(openCards.begin() + static_cast<long>(i));
    }
  }
  void endSession() {
    for (const Active& a : active) stopStream(a);
    active.clear();
    // With active emptied and nothing wanted, no card counts as used, so every open card is closed
    // before the session ends.
    closeUnused({});
    if (session) session->end();
    session.reset();
    openCards.clear();
  }
  // Opens the card when needed and starts the stream; "" when it reads now.
  std::string begin(Active* a) {
    if (!describe(a)) return "kind " + std::to_string(a->key.kind) + " has no records";
    int32_t r = 0;
    if (std::find(openCards.begin(), openCards.end(), a->key.card) == openCards.end()) {
      if (!cardRequest(kSubtypeOpenCard, a->key.card, &r)) return "";  // the server went: lose() follows
      // A card the server reports as already open is as good as a fresh one; it is listed too, and
      // closed when unused.
      if (r != RES_OK && r != RES_ALREADY_OPEN) return resultProblem("the card does not open", r);
      openCards.push_back(a->key.card);
    }
    // The event goes into the block first, since streamRequest adds only card and port before
    // sending the set-event operation.
    session->block().setU32(kOffStreamEvent, session->giveEvent(event));
    bool ok = true;
    r = streamRequest(*a, a->setEvent, &ok);
    // Start is sent only after the server accepted the event, so r keeps the first refusal for the
    // problem text.
    if (ok && r == RES_OK) r = streamRequest(*a, a->start, &ok);
    // An empty text here does not mean success: run() checks loggedIn() after begin() to tell a
    // lost server from a started stream.
    if (!ok) return "";
    if (r != RES_OK) return resultProblem("the stream does not start", r);
    active.push_back(*a);
    return "";
  }
};

LiveView::LiveView() { mu_.make(); }

// The mutex is closed only after stop() has joined the reader, which locks it throughout its run.
LiveView::~LiveView() {
  stop();
  mu_.close();
}

// Call once per object: assigning to a thread that is still joinable terminates the process, and
// stopping_ is not reset after stop().
bool LiveView::start() {
  thread_ = std::thread([this] { run(); });
  return true;
}

// The flag is set under mu_, so the reader cannot check it and then miss the signal before it
// sleeps. A second call finds nothing to join, which lets the destructor follow an explicit
// stop(). The join waits for any session call in progress.
void LiveView::stop() {
  {
    port::MutexLock l(&mu_);
    stopping_ = true;
  }
  changed_.signalAll();
  if (thread_.joinable()) thread_.join();
}

// Duplicates are dropped first and the limit applied after: keys A, A, B, C, D, E give A, B, C, D.
void LiveView::want(const std::vector<StreamKey>& keys) {
  std::vector<StreamKey> next;
  for (const StreamKey& k : keys)
    if (std::find(next.begin(), next.end(), k) == next.end() && static_cast<int>(next.size()) < kMaxLiveStreams)
      next.push_back(k);
  {
    port::MutexLock l(&mu_);
    // The same list in the same order changes nothing and does not wake the reader.
    if (next == wanted_) return;
    wanted_ = next;
    // Streams that stay wanted keep their rows and counts; new ones start at 0 records, and those
    // left out lose theirs.
    std::vector<LiveStream> kept;
    for (const StreamKey& k : next) {
      auto it = std::find_if(streams_.begin(), streams_.end(), [&](const LiveStream& s) { return s.key == k; });
      if (it != streams_.end()) {
        kept.push_back(std::move(*it));
      } else {
        LiveStream s;
        s.key = k;
        kept.push_back(std::move(s));
      }
    }
    streams_.swap(kept);
  }
  changed_.signalAll();
}

// Copies field by field so that only the newer rows are copied. With rows 9 to 40 kept, afterIndex
// 38 gives 39 and 40; afterIndex 0 gives all kept rows, as indexes start at 1. On false, *out is
// left untouched.
bool LiveView::snapshot(const StreamKey& key, uint64_t afterIndex, LiveStream* out) {
  port::MutexLock l(&mu_);
  for (const LiveStream& s : streams_) {
    if (!(s.key == key)) continue;
    out->key = s.key;
    out->reading = s.reading;
    out->problem = s.problem;
    out->records = s.records;
    out->ownLost = s.ownLost;
    out->rows.clear();
    for (const LiveRow& r : s.rows)
      if (r.index > afterIndex) out->rows.push_back(r);
    return true;
  }
  return false;
}

// Streams not being read are left out rather than reported as 0. A count survives a lost session,
// since it belongs to the wanted stream.
std::vector<ReadCount> LiveView::readCounts() {
  port::MutexLock l(&mu_);
  std::vector<ReadCount> out;
  for (const LiveStream& s : streams_)
    if (s.reading) out.push_back({s.key, s.records});
  return out;
}

// Each pass copies the wanted list, stops and closes what is no longer needed, logs in if
// necessary, begins missing streams, then waits and reads. mu_ is held only to copy or publish
// state, never across a session call, so want() and snapshot() do not wait for the server.
void LiveView::run() {
  Reader rd;
  rd.event = port::createEvent(nullptr);
  uint64_t nextLogin = 0;
  for (;;) {
    std::vector<StreamKey> wanted;
    {
      port::MutexLock l(&mu_);
      if (stopping_) break;
      wanted = wanted_;
    }
    // Streams no longer wanted stop; cards no longer used close.
    for (size_t i = 0; i < rd.active.size();) {
      if (std::find(wanted.begin(), wanted.end(), rd.active[i].key) != wanted.end()) {
        ++i;
        continue;
      }
      // Copied before the erase, because stopStream needs the entry afterwards and may clear the
      // whole vector.
      const Active a = rd.active[i];
      rd.active.erase(rd.active.begin() + static_cast<long>(i));
      rd.stopStream(a);
    }
    rd.closeUnused(wanted);
    if (wanted.empty()) {
      if (rd.session) rd.endSession();
      port::MutexLock l(&mu_);
      // Both conditions are checked again under the lock: want() or stop() may have signalled
      // since the copy was taken, and that signal would otherwise cost a full second.
      if (!stopping_ && wanted_.empty()) changed_.waitFor(&mu_, 1000);
      continue;
    }
    if (!rd.session) {
      if (port::monotonicMs() < nextLogin) {
        port::MutexLock l(&mu_);
        if (!stopping_) changed_.waitFor(&mu_, kWaitMs);
        continue;
      }
      auto s = std::make_unique<Session>();
      client::LoginOptions opt;
      opt.answerTimeoutMs = 2000;
      opt.lockTimeoutMs = 2000;
      opt.refusedRetries = 1;
      const Status st = s->login(opt);
      if (st != Status::Ok) {
        // Counted from the end of the attempt, so a login that used up its timeouts is still
        // followed by a full pause.
        nextLogin = port::monotonicMs() + kLoginRetryMs;
        port::MutexLock l(&mu_);
        for (LiveStream& ls : streams_) {
          ls.reading = false;
          ls.problem = std::string("no session with the server: ") + client::statusText(st);
        }
        continue;
      }
      // The session is kept only after a successful login, so a non-null rd.session means one was
      // made.
      rd.session = std::move(s);
    }
    // Wanted streams that are not read yet begin.
    for (const StreamKey& k : wanted) {
      if (!rd.session) break;
      if (std::any_of(rd.active.begin(), rd.active.end(), [&](const Active& a) { return a.key == k; })) continue;
      const uint64_t now = port::monotonicMs();
      auto retry = std::find_if(rd.retryAt.begin(), rd.retryAt.end(), [&](const auto& r) { return r.first == k; });
      if (retry != rd.retryAt.end() && retry->second > now) continue;  // it failed a moment ago
      if (retry != rd.retryAt.end()) rd.retryAt.erase(retry);
      Active a;
      a.key = k;
      std::string problem = rd.begin(&a);
      // The delay belongs to this stream alone and runs from the start of the attempt: a failure
      // begun at 5000 ms is tried again from 6000 ms, while other streams carry on.
      if (!problem.empty()) rd.retryAt.emplace_back(k, now + kLoginRetryMs);
      if (!rd.session->loggedIn()) {
        rd.lose();
        problem = "the server went away";
      }
      port::MutexLock l(&mu_);
      // Looked up by key, since want() may have replaced streams_ during begin(); a stream dropped
      // meanwhile is simply not found.
      for (LiveStream& ls : streams_)
        if (ls.key == k) {
          ls.reading = problem.empty();
          ls.problem = problem;
        }
    }
    if (!rd.session) continue;
    if (rd.active.empty()) {
      port::MutexLock l(&mu_);
      if (!stopping_) changed_.waitFor(&mu_, kLoginRetryMs);  // tried again later
      continue;
    }
    // Wait for records, then read every stream's.
    std::vector<client::StreamId> ids;
    for (const Active& a : rd.active) ids.push_back({static_cast<uint16_t>(a.key.kind), a.key.card, a.key.port});
    bool ready = false;
    // Any status but Ok counts as a lost server. After Ok every active stream is read, whatever
    // ready says.
    if (rd.session->waitRecords(rd.event, ids.data(), static_cast<int>(ids.size()), kWaitMs, &ready) != Status::Ok) {
      rd.lose();
      port::MutexLock l(&mu_);
      for (LiveStream& ls : streams_) {
        ls.reading = false;
        ls.problem = "the server went away";
      }
      continue;
    }
    bool gone = false;
    for (const Active& a : rd.active) {
      for (int turn = 0; turn < kTurnsPerWake && !gone; ++turn) {
        rd.buffer.resize(static_cast<size_t>(kReadTurn) * a.recordSize);
        client::RecordsRead got;
        const Status rs = rd.session->readRecords(static_cast<uint16_t>(a.key.kind), a.key.card, a.key.port,
                                                  rd.buffer.data(), static_cast<uint32_t>(rd.buffer.size()), &got,
                                                  5000);
        if (rs != Status::Ok) gone = true;
        {
          port::MutexLock l(&mu_);
          for (LiveStream& ls : streams_) {
            if (!(ls.key == a.key)) continue;
            const uint32_t size = got.recordSize ? got.recordSize : a.recordSize;
            // Only rows that would survive the trim are built: of 100 records, the first 68 are
            // skipped and 32 copied.
            const uint32_t first = got.count > static_cast<uint32_t>(kKeepRows) ? got.count - kKeepRows : 0;
            for (uint32_t i = first; i < got.count; ++i) {
              LiveRow row;
              // Indexes count skipped records too. With 10 records read before, a batch of 3 gets
              // 11, 12 and 13; records is raised only after the loop for this reason.
              row.index = ls.records + (i + 1);
              row.size = size;
              row.presenceAt = a.presenceAt;
              const uint8_t* rec = rd.buffer.data() + static_cast<size_t>(i) * size;
              row.bytes.assign(rec, rec + std::min(size, kKeptBytes));
              ls.rows.push_back(std::move(row));
            }
            ls.records += got.count;
            // Keeps the highest count seen, so a lower one from a later subscription does not turn
            // it back.
            if (got.lostCount > ls.ownLost) ls.ownLost = got.lostCount;
            if (ls.rows.size() > static_cast<size_t>(kKeepRows))
              ls.rows.erase(ls.rows.begin(), ls.rows.end() - kKeepRows);
          }
        }
        if (!got.more || got.result != RES_OK) break;
      }
    }
    // The session is dropped only here, because lose() clears the vector the loop above walks.
    if (gone) {
      rd.lose();
      port::MutexLock l(&mu_);
      for (LiveStream& ls : streams_) {
        ls.reading = false;
        ls.problem = "the server went away";
      }
    }
  }
  // The session ends before the event is closed, as the server was given that event.
  rd.endSession();
  port::closeHandle(rd.event);
}

}  // namespace qiv::web
