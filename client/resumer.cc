// The Resumer: the thread of a resuming session. It watches the server;
// when it has gone it waits for a server to come back, logs in there and
// gives the books (resume_books.cc) back, request by request, then tells the
// server the session resumed. Meanwhile the caller's requests go through it
// (request()), which takes their answers into the books.
//
// The caller fills a block of its own (block_), never the channel's: a resume
// runs on the library's thread while the caller may be filling its next
// request, and the two never share memory. request() copies the caller's
// block into the channel, sends it, and copies the answer back.
//
// Invariants: only the one that set busy_ (a request of the caller, or the
// thread's restore) touches the channel; books_ and report_ change under mu_
// only; the callback is called on the thread, outside mu_, and a request or
// an end from it answers Status::Resuming at once.
#include "client/resume_internal.h"

#include <cstring>

#include "core/channel/channel_names.h"
#include "core/families/record_reads.h"
#include "core/families/stream_subtypes.h"

namespace qiv::client {
namespace {

constexpr int kWatchMs = 50;         // how often the thread looks at the server
constexpr int kServerProbeMs = 20;   // how often it looks for a server that came back
// A request of a resuming session looks at its server this often while it
// waits (a plain session every 200 ms): an answer that takes longer is rare,
// and the sooner a lost server is seen the sooner the session is back.
constexpr int kAnswerSliceMs = 20;

std::atomic<RequestSentHook> g_requestSentHook{nullptr};

bool hasRecords(uint16_t kind) { return recordReadOf(kind) != nullptr; }

}  // namespace

void setRequestSentHook(RequestSentHook hook) { g_requestSentHook.store(hook); }

Resumer::Resumer(Session& session, const LoginOptions& opt) : s_(session), opt_(opt) {
  // The caller's block starts as the channel's did: empty.
  report_.state = ResumeState::Serving;
  report_.serverPid = session.serverPid_;
  serverPid_.store(session.serverPid_);
}

Resumer::~Resumer() {
  stop();
  {
    port::MutexLock g(&mu_);
    clearBooks(books_);
  }
  mu_.close();
}

bool Resumer::start() {
  if (!mu_.make()) return false;
  wake_ = port::createEvent(nullptr);
  if (wake_ == port::kNullHandle) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Resumer::stop() {
  stop_.store(true);
  {
    port::MutexLock g(&mu_);
    changed_.signalAll();
  }
  if (wake_ != port::kNullHandle) port::setEvent(wake_);
  if (thread_.joinable()) thread_.join();
  if (wake_ != port::kNullHandle) port::closeHandle(wake_);
  wake_ = port::kNullHandle;
}

uint64_t Resumer::epoch() const {
  port::MutexLock g(&mu_);
  return epoch_;
}

ResumeReport Resumer::report() const {
  port::MutexLock g(&mu_);
  return report_;
}

void Resumer::setState(ResumeState st) {
  state_.store(static_cast<int>(st));
  report_.state = st;
  changed_.signalAll();
}

void Resumer::announce() {
  if (opt_.onResume == nullptr) return;
  ResumeReport r = report();
  opt_.onResume(opt_.resumeContext, r);
}

bool Resumer::channelFree() const {
  // Serving, unless a request just found the server gone: then the thread
  // has the channel next, to lose it.
  const ResumeState st = state();
  return !busy_ && ((st == ResumeState::Serving && !lostSeen_.load()) || st == ResumeState::GaveUp);
}

bool Resumer::takeChannel(int timeoutMs) {
  const uint64_t deadline = timeoutMs < 0 ? 0 : port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!channelFree()) {
    if (timeoutMs < 0) {
      changed_.wait(&mu_);
      continue;
    }
    const uint64_t now = port::monotonicMs();
    if (now >= deadline) return false;
    changed_.waitFor(&mu_, static_cast<int>(deadline - now));
  }
  busy_ = true;
  return true;
}

void Resumer::waitChannelIdle() {
  while (busy_ && !stop_.load()) changed_.wait(&mu_);
}

void Resumer::releaseChannel() {
  port::MutexLock g(&mu_);
  busy_ = false;
  changed_.signalAll();
}

Status Resumer::request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs,
                        uint64_t* epoch) {
  if (onOwnThread()) return Status::Resuming;  // from the callback: it would wait for itself
  const RequestShape shape = shapeOf(type, subtype);
  const uint64_t deadline = timeoutMs < 0 ? 0 : port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  auto left = [&] {
    if (timeoutMs < 0) return -1;
    const uint64_t now = port::monotonicMs();
    return now < deadline ? static_cast<int>(deadline - now) : 0;
  };
  RequestBlock mine{block_};
  const uint64_t wanted = epoch != nullptr ? *epoch : 0;
  for (;;) {
    RequestBlock chan{nullptr};
    {
      port::MutexLock g(&mu_);
      if (!takeChannel(left())) return Status::Resuming;
      const bool gaveUp = state() == ResumeState::GaveUp;
      const bool otherEpoch = epoch != nullptr && *epoch != 0 && *epoch != epoch_;
      if (gaveUp || otherEpoch) {
        busy_ = false;
        changed_.signalAll();
        return gaveUp ? Status::ServerGone : Status::Resuming;
      }
      if (epoch != nullptr) *epoch = epoch_;
      chan = RequestBlock{s_.shared_};
    }
    Status st = settleOwedAnswer(left());
    if (st == Status::Timeout) {
      releaseChannel();
      return st;  // nothing sent
    }
    bool sent = false;
    if (st == Status::Ok) {
      uint32_t stableEvent = 0, serverEvent = 0;
      if (shape.eventAt != 0) {
        port::MutexLock g(&mu_);
        stableEvent = mine.u32(shape.eventAt);
        serverEvent = serverValueOf(books_, stableEvent);
      }
      mine.setU16(kOffType, type);
      mine.setU16(kOffSubtype, subtype);
      const uint16_t card = mine.card();
      std::memcpy(chan.base, mine.base, kRequestBlockSize);
      if (shape.eventAt != 0) chan.setU32(shape.eventAt, serverEvent);
      port::setEvent(s_.req_);
      sent = true;
      if (RequestSentHook hook = g_requestSentHook.load()) hook(type, subtype);
      st = s_.waitAnswer(s_.ack_, left(), nullptr, kAnswerSliceMs);
      if (st == Status::Ok) {
        const int32_t r = chan.result();
        {
          port::MutexLock g(&mu_);
          noteAnswer(books_, shape, mine, chan, r);
        }
        std::memcpy(mine.base, chan.base, kRequestBlockSize);
        if (shape.eventAt != 0) mine.setU32(shape.eventAt, stableEvent);  // the caller's value stays
        if (result != nullptr) *result = r;
        if (shape.op == BookOp::OpenCard && r == RES_OK) learnModel(card);
      } else if (st == Status::Timeout) {
        s_.noteUnanswered();
        if (s_.answerOwed_) {
          std::memcpy(owedRequest_, mine.base, kRequestBlockSize);
          owedShape_ = shape;
        }
      }
    }
    bool notTaken = false;
    if (st == Status::ServerGone) {
      // A request the server never took (REQ still set: it was gone before
      // it looked), or one never sent because the server went while an
      // earlier one's answer was owed, was not in flight: it waits for the
      // next server. One it took may have been served in part: it fails, once.
      notTaken = !sent || port::waitEvent(s_.req_, 0) == port::kWaitSignalled;
      lostSeen_.store(true);
      port::setEvent(wake_);
    }
    releaseChannel();
    if (!notTaken) return st;
    if (epoch != nullptr) *epoch = wanted;  // it was not served in that epoch after all
  }
}

Status Resumer::settleOwedAnswer(int timeoutMs) {
  if (!s_.answerOwed_) return Status::Ok;
  Status st = s_.settleOwedAnswer(timeoutMs, kAnswerSliceMs);
  if (st != Status::Ok) return st;
  // The late answer changes the books as an answer in time would have; the
  // caller was told Timeout and never sees it.
  const RequestBlock request{owedRequest_};
  const RequestBlock chan{s_.shared_};
  const int32_t r = chan.result();
  {
    port::MutexLock g(&mu_);
    noteAnswer(books_, owedShape_, request, chan, r);
  }
  if (owedShape_.op == BookOp::OpenCard && r == RES_OK) learnModel(request.card());
  return Status::Ok;
}

// After an open the books learn the card's model (device information), to
// know at a resume whether the card at that index is still the same one.
// Sent on the channel only: the caller's block keeps the open's answer.
void Resumer::learnModel(uint16_t card) {
  if (card >= kBookCards) return;
  {
    port::MutexLock g(&mu_);
    if (books_.cards[card].modelKnown) return;
  }
  RequestBlock chan{s_.shared_};
  chan.setU16(kOffCard, card);
  int32_t r = 0;
  if (!ownRequest(kTypeCardManagement, kSubtypeDeviceInfo, &r) || r != RES_OK) return;
  port::MutexLock g(&mu_);
  books_.cards[card].modelKnown = true;
  books_.cards[card].model = chan.u32(kOffModelCode);
}

uint32_t Resumer::giveEvent(port::Handle event) {
  if (onOwnThread()) return 0;
  uint32_t pid = 0;
  {
    port::MutexLock g(&mu_);
    takeChannel(-1);
    if (state() != ResumeState::GaveUp) pid = serverPid_.load();
  }
  // The library gives (and later gives again) a handle of its own to the
  // event: the caller may close its handle, and on Windows that value may
  // come back for another object.
  port::Handle own = pid != 0 ? port::duplicateEvent(event) : port::kNullHandle;
  uint32_t value = own != port::kNullHandle ? port::giveEvent(own, pid) : 0;
  uint32_t stable = 0;
  {
    port::MutexLock g(&mu_);
    if (value != 0) stable = addGift(books_, own, value);
    busy_ = false;
    changed_.signalAll();
  }
  // Unbooked (the books are full): the server closes such a gift at the end
  // of the session; the caller is told it failed.
  if (stable == 0 && own != port::kNullHandle) port::closeHandle(own);
  return stable;
}

void Resumer::tellGap(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RecordsRead* got) {
  port::MutexLock g(&mu_);
  StreamBook* s = streamBook(books_, kind, card, port, false);
  if (s == nullptr || !s->gapToTell || s->gapEpoch != epoch) return;
  got->resumed = true;
  got->gapKnown = !s->gapUnknown;
  got->gapLost = 0;
  s->gapToTell = false;
  s->gapUnknown = false;
}

void Resumer::tookFromRing(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RecordsRead* got) {
  tellGap(kind, card, port, epoch, got);
  if (got->more) return;  // records are left: not read empty
  port::MutexLock g(&mu_);
  if (epoch != epoch_) return;  // a ring of a server that went
  StreamBook* s = streamBook(books_, kind, card, port, false);
  if (s != nullptr && !s->started) s->quiet = true;
}

bool Resumer::takeMapAnswer(uint16_t kind, uint16_t card, uint16_t port, uint64_t epoch, RingMapAnswer* out) {
  port::MutexLock g(&mu_);
  StreamBook* s = streamBook(books_, kind, card, port, false);
  if (s == nullptr || s->mapEpoch == 0 || s->mapEpoch != epoch) return false;
  *out = s->map;
  s->mapEpoch = 0;
  return true;
}

uint32_t Resumer::budgetOf(uint16_t kind, uint16_t card, uint16_t port) const {
  port::MutexLock hold(&mu_);
  for (const StreamBook& s : books_.streams)
    if (s.used && s.kind == kind && s.card == card && s.port == port) return s.budgetUs;
  return 0;
}

uint32_t Resumer::wakeFillOf(uint16_t kind, uint16_t card, uint16_t port) const {
  port::MutexLock g(&mu_);
  for (const StreamBook& s : books_.streams)
    if (s.used && s.kind == kind && s.card == card && s.port == port) return s.wakeFill;
  return 0;
}

bool Resumer::ownRequest(uint16_t type, uint16_t subtype, int32_t* result) {
  RequestBlock chan{s_.shared_};
  chan.setU16(kOffType, type);
  chan.setU16(kOffSubtype, subtype);
  port::setEvent(s_.req_);
  Status st = s_.waitAnswer(s_.ack_, -1, &stop_, kAnswerSliceMs);
  if (st != Status::Ok) return false;
  *result = chan.result();
  return true;
}

bool Resumer::serverAlive() const {
  return port::processStartTime(s_.serverPid_) == s_.serverStart_;
}

void Resumer::wakeCaller() {
  port::MutexLock g(&mu_);
  for (const GiftBook& gift : books_.gifts)
    if (gift.stable != 0 && gift.holders != 0) port::setEvent(gift.event);
}

void Resumer::lose() {
  const uint64_t noticed = port::monotonicMs();
  port::MutexLock g(&mu_);
  // A request of the caller still waiting on the old server finds it gone
  // within one slice of its wait and lets the channel go.
  waitChannelIdle();
  if (stop_.load()) return;
  if (lostAt_ == 0) {
    // A new round of losses: a gap still untold is part of this one's.
    lostAt_ = noticed;
    for (StreamBook& s : books_.streams)
      if (!s.gapToTell) s.gapUnknown = false;
  }
  report_.lostServerPid = s_.serverPid_;
  report_.serverPid = 0;
  serverPid_.store(0);
  // What this loss may cost each stream: nothing only when nothing was
  // unread in its ring and nothing was on its way.
  for (StreamBook& s : books_.streams)
    if (s.used && hasRecords(s.kind) && !(s.quiet && !s.started)) s.gapUnknown = true;
  for (GiftBook& g : books_.gifts) g.current = 0;
  s_.closeChannel();
  lostSeen_.store(false);
  setState(ResumeState::Lost);
}

bool Resumer::keepWaitingForLogin(void* self) {
  auto* r = static_cast<Resumer*>(self);
  return !r->stop_.load() && port::runningMutexHeld(kServerRunningMutexName, nullptr);
}

void Resumer::run() {
  threadId_.store(std::this_thread::get_id());
  while (!stop_.load()) {
    // Serving: look at the server now and then, and at once when a request
    // of the caller found it gone.
    while (!stop_.load() && !lostSeen_.load() && serverAlive()) port::waitEvent(wake_, kWatchMs);
    if (stop_.load()) return;
    lose();
    if (stop_.load()) return;
    announce();
    uint64_t deadline;
    {
      port::MutexLock g(&mu_);
      deadline = opt_.resumeTimeoutMs < 0 ? UINT64_MAX : lostAt_ + static_cast<uint64_t>(opt_.resumeTimeoutMs);
    }
    // Lost: wait for a server, then give the session back to it; a server
    // that goes too before the end starts this again, within the same limit.
    for (;;) {
      if (stop_.load()) return;
      if (port::monotonicMs() >= deadline) {
        {
          port::MutexLock g(&mu_);
          lostAt_ = 0;
          setState(ResumeState::GaveUp);
        }
        announce();
        wakeCaller();
        return;
      }
      if (!port::runningMutexHeld(kServerRunningMutexName, nullptr)) {
        port::waitEvent(wake_, kServerProbeMs);
        continue;
      }
      if (resumeOnce(deadline)) break;
      if (stop_.load()) return;
      announce();  // lost again
      port::waitEvent(wake_, kServerProbeMs);
    }
    announce();
    wakeCaller();
  }
}

bool Resumer::resumeOnce(uint64_t deadline) {
  {
    port::MutexLock g(&mu_);
    waitChannelIdle();  // nobody takes it while Lost; to be sure
    if (stop_.load()) return false;
    busy_ = true;
    setState(ResumeState::Restoring);
  }
  announce();
  LoginOptions opt = opt_;
  const uint64_t now = port::monotonicMs();
  const uint64_t left = deadline > now ? deadline - now : 0;
  opt.answerTimeoutMs = left > 3600000 ? 3600000 : static_cast<int>(left);
  Status st = s_.loginChannel(opt, keepWaitingForLogin, this);
  bool done = false;
  if (st == Status::Ok) {
    ResumeBooks books;
    ResumeReport report;
    {
      port::MutexLock g(&mu_);
      books = books_;
      report = report_;
    }
    done = restore(books, report);
    port::MutexLock g(&mu_);
    books_ = books;
    if (done) {
      ++epoch_;
      for (StreamBook& s : books_.streams) {
        if (!s.used) continue;
        s.mapEpoch = s.map.result != 0 ? epoch_ : 0;  // the caller takes the new mapping
        if (!hasRecords(s.kind)) continue;
        s.gapToTell = true;
        s.gapEpoch = epoch_;
      }
      report.resumes = report_.resumes + 1;
      report.lostServerPid = report_.lostServerPid;
      report.serverPid = s_.serverPid_;
      const uint64_t gone = port::monotonicMs() - lostAt_;
      report.withoutServerMs = gone > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gone);
      report_ = report;
      lostAt_ = 0;
      serverPid_.store(s_.serverPid_);
    }
  }
  port::MutexLock g(&mu_);
  if (!done) {
    // The server went too (or the stop): the books as they were restored so
    // far are kept; the next server gets them all again.
    if (s_.shared_ != nullptr && !stop_.load()) s_.closeChannel();
    for (GiftBook& gift : books_.gifts) gift.current = 0;
    for (StreamBook& s : books_.streams)
      if (s.used && hasRecords(s.kind) && (s.started || !s.quiet)) s.gapUnknown = true;
  }
  busy_ = false;
  if (!stop_.load()) setState(done ? ResumeState::Serving : ResumeState::Lost);
  changed_.signalAll();
  return done;
}

bool Resumer::restore(ResumeBooks& books, ResumeReport& report) {
  RequestBlock chan{s_.shared_};
  std::memset(chan.base, 0, kRequestBlockSize);
  report.cardsGone = report.cardsChanged = report.cardsRefused = 0;
  report.streamsNotRestored = 0;
  int32_t r = 0;

  // Each card the session used: still there, and of the same model?
  bool used[kBookCards] = {};
  for (uint16_t c = 0; c < kBookCards; ++c) used[c] = books.cards[c].open;
  for (const StreamBook& s : books.streams)
    if (s.used && s.card < kBookCards) used[s.card] = true;
  bool keep[kBookCards] = {};
  for (uint16_t c = 0; c < kBookCards; ++c) {
    if (!used[c]) continue;
    chan.setU16(kOffCard, c);
    if (!ownRequest(kTypeCardManagement, kSubtypeDeviceInfo, &r)) return false;
    const uint32_t model = chan.u32(kOffModelCode);
    if (r != RES_OK) {
      report.cardsGone |= static_cast<uint16_t>(1u << c);
    } else if (books.cards[c].modelKnown && books.cards[c].model != model) {
      report.cardsChanged |= static_cast<uint16_t>(1u << c);
    } else {
      books.cards[c].modelKnown = true;
      books.cards[c].model = model;
      keep[c] = true;
    }
  }
  for (uint16_t c = 0; c < kBookCards; ++c) {
    if (!keep[c] || !books.cards[c].open) continue;
    std::memset(chan.at(kOffArgs), 0, 64);
    chan.setU16(kOffCard, c);
    if (!ownRequest(kTypeCardManagement, kSubtypeOpenCard, &r)) return false;
    if (r != RES_OK && r != RES_ALREADY_OPEN) {
      report.cardsRefused |= static_cast<uint16_t>(1u << c);
      keep[c] = false;
    }
  }
  // What the session no longer holds goes from the books: the cards that
  // did not come back as they were, and every stream on them.
  for (uint16_t c = 0; c < kBookCards; ++c) {
    if (!used[c] || keep[c]) continue;
    books.cards[c] = CardBook{};
    for (StreamBook& s : books.streams)
      if (s.used && s.card == c) dropStream(books, &s);
  }
  // Every event the session gave, to the new server.
  for (GiftBook& g : books.gifts)
    if (g.stable != 0) g.current = port::giveEvent(g.event, s_.serverPid_);
  for (StreamBook& s : books.streams) {
    if (!s.used) continue;
    if (stop_.load()) return false;
    bool restored = true;
    if (!restoreSubscription(books, s, &restored)) return false;
    if (!restored) ++report.streamsNotRestored;
  }
  // The server counts the sessions that resumed; one without the request
  // answers 25, which is as good.
  std::memset(chan.at(kOffArgs), 0, 16);
  chan.setU32(kOffResumedFrom, report.lostServerPid);
  chan.setU32(kOffResumedCount, report.resumes + 1);
  return ownRequest(kTypeSessionResumed, 0, &r);
}

bool Resumer::restoreSubscription(ResumeBooks& books, StreamBook& s, bool* restored) {
  RequestBlock chan{s_.shared_};
  int32_t r = 0;
  auto address = [&] {
    std::memset(chan.at(kOffArgs), 0, 64);
    chan.setU16(kOffCard, s.card);
    chan.setU16(kOffPort, s.port);
  };
  StreamSubtypes subtypes;
  streamSubtypesOf(s.kind, &subtypes);  // a family without a start (kind 17) is never started
  bool startedAgain = false;
  auto start = [&] {
    address();
    if (!ownRequest(s.kind, subtypes.start, &r)) return false;
    startedAgain = true;
    if (r != RES_OK) {
      s.started = false;
      *restored = false;
    }
    return true;
  };
  if (s.gift != 0) {
    const uint16_t sub = subtypes.setEvent;
    const RequestShape shape = shapeOf(s.kind, sub);
    GiftBook* g = giftOf(books, s.gift);
    address();
    chan.setU32(shape.eventAt, g != nullptr ? g->current : 0);
    if (!ownRequest(s.kind, sub, &r)) return false;
    if (r != RES_OK && !passThrough(books, s.card)) {
      // Refused: the server closed the gift unless another stream holds it.
      uint32_t gift = s.gift;
      s.gift = 0;
      letGo(books, gift);
      *restored = false;
    }
  }
  // An on-demand stream without an event is made by its start.
  if (s.onDemand && s.gift == 0 && s.started && !start()) return false;
  for (int which = 0; which < 2; ++which) {
    uint32_t& value = which == 0 ? s.ringRecords : s.wakeFill;
    if (value == 0) continue;
    address();
    chan.setU32(kOffRingKind, s.kind);
    chan.setU32(kOffRingWanted, value);
    if (!ownRequest(kTypeRingCapacity, which == 0 ? kSubtypeRingSize : kSubtypeWakeFill, &r)) return false;
    if (r != RES_OK) {
      value = 0;  // the ring is as the server made it now
      *restored = false;
    }
  }
  // The latency budget and the filters, as the caller left them; a server
  // without them (25) reads every record and wakes as made.
  if (s.budgetUs != 0) {
    address();
    chan.setU32(kOffRingKind, s.kind);
    chan.setU32(kOffRingWanted, s.budgetUs);
    if (!ownRequest(kTypeRingCapacity, kSubtypeLatencyBudget, &r)) return false;
    if (r != RES_OK) {
      s.budgetUs = 0;
      *restored = false;
    }
  }
  if (s.filterCount != 0) {
    address();
    chan.setU32(kOffFilterKind, s.kind);
    chan.setU32(kOffFilterCount, s.filterCount);
    chan.setU32(kOffFilterMode, s.filterMode);
    for (uint32_t i = 0; i < s.filterCount; ++i)
      filter::putEntry(chan.at(kOffFilterEntries + i * kFilterEntryBytes), s.filters[i]);
    if (!ownRequest(kTypeStreamFilter, kSubtypeFilterSet, &r)) return false;
    if (r != RES_OK) {
      s.filterCount = 0;  // every record reaches the ring now
      *restored = false;
    }
  }
  if (s.started && !startedAgain && !start()) return false;
  // A ring the caller read directly is mapped on the new server, after its
  // size is set (a resize would map it anew). The caller's thread drops the
  // old server's mapping and opens this one at its next read; an answer 25
  // (no map request there) makes it read through the requests. Not being
  // mapped is no loss: the caller then reads through the requests.
  s.map = RingMapAnswer{};
  s.mapEpoch = 0;
  if (s.mapped && hasRecords(s.kind)) {
    // In the layout the caller had; a server without stamps maps it plain.
    uint16_t subtype = s.mapSubtype;
    for (;;) {
      address();
      chan.setU32(kOffMapKind, s.kind);
      if (!ownRequest(kTypeMapRing, subtype, &r)) return false;
      if (r != RES_UNKNOWN_REQUEST || subtype == kSubtypeMapPlain) break;
      subtype = kSubtypeMapPlain;
    }
    s.map = mapAnswerOf(chan, r, subtype);
  }
  s.quiet = !s.started;
  return true;
}

}  // namespace qiv::client
