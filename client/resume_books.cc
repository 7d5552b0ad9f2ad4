// The books of a resuming session: what the session holds at the server,
// kept from the answers to the requests that go through it. The cards it
// opened (with their model), every stream it touched (event attached,
// started, ring size, wake fill, latency budget, filters, mapped) and every
// event it gave. Plain data
// over fixed tables and plain functions; what each request does to them
// comes from the request tables (shapeOf), so the rule for each row is the
// server's own. The Resumer (resumer.cc) keeps them and gives them back to
// the next server.
//
// Invariants: a stream book's gift is 0 or the stable value of a live gift
// book, whose holders count it; a gift that nothing holds any more goes (its
// handle closed), as the server closes it then. No locks here: the Resumer
// calls in under its mutex, or on a copy that is its thread's alone.
#include "client/resume_internal.h"

#include "core/channel/card_models.h"
#include "core/families/family_tables.h"
#include "core/families/record_reads.h"

namespace qiv::client {
namespace {

void holdGift(ResumeBooks& b, uint32_t stable) {
  if (GiftBook* g = giftOf(b, stable)) ++g->holders;
}

void freeGift(GiftBook* g) {
  if (g->event != port::kNullHandle) port::closeHandle(g->event);
  *g = GiftBook{};
}

}  // namespace

// A stream lets go of its gift. The server closes a gift that nothing of the
// client holds any more; so do the books.
void letGo(ResumeBooks& b, uint32_t stable) {
  GiftBook* g = giftOf(b, stable);
  if (g == nullptr || g->holders == 0) return;
  if (--g->holders == 0) freeGift(g);
}

bool passThrough(const ResumeBooks& b, uint16_t card) {
  return card < kBookCards && b.cards[card].modelKnown && b.cards[card].model == kPassThroughModel;
}

RequestShape shapeOf(uint16_t type, uint16_t subtype) {
  RequestShape s;
  if (type == kTypeCardManagement) {
    const FamilyRow* r = cardManagementRow(subtype);
    if (r != nullptr && r->op == OpOpenCard) s.op = BookOp::OpenCard;
    if (r != nullptr && r->op == OpCloseCard) s.op = BookOp::CloseCard;
    return s;
  }
  if (type == kTypeReadRecords) {
    if (subtype == kSubtypeBatchPlain || subtype == kSubtypeBatchStamped) s.op = BookOp::BatchRead;
    return s;
  }
  if (type == kTypeRingCapacity) {
    if (subtype == kSubtypeRingSize) s.op = BookOp::RingSize;
    if (subtype == kSubtypeWakeFill) s.op = BookOp::WakeFill;
    if (subtype == kSubtypeLatencyBudget) s.op = BookOp::LatencyBudget;
    return s;
  }
  if (type == kTypeStreamFilter) {
    if (subtype == kSubtypeFilterSet) s.op = BookOp::Filters;
    return s;
  }
  if (type == kTypeMapRing) {
    if (subtype == kSubtypeMapPlain || subtype == kSubtypeMapStamped) s.op = BookOp::MapRing;
    return s;
  }
  const FamilyTable* t = familyTable(type);
  const FamilyRow* r = t != nullptr ? familyRow(type, subtype) : nullptr;
  if (r == nullptr || t->kind == 0) return s;
  s.kind = static_cast<uint16_t>(t->kind);
  s.portZero = r->argc > 2 && r->args[2].kind == ArgConst;
  switch (r->op) {
    case OpSetEvent: s.op = BookOp::SetEvent; s.eventAt = r->args[3].value; break;
    case OpEnsureSetEvent: s.op = BookOp::EnsureSetEvent; s.eventAt = r->args[3].value; break;
    case OpStart: s.op = BookOp::Start; break;
    case OpEnsureStart: s.op = BookOp::EnsureStart; break;
    case OpStop: s.op = BookOp::Stop; break;
    case OpStopRelease: s.op = BookOp::StopRelease; break;
    case OpClear: s.op = BookOp::Clear; break;
    case OpRead: s.op = BookOp::Read; break;
    default: break;
  }
  return s;
}

StreamBook* streamBook(ResumeBooks& b, uint16_t kind, uint16_t card, uint16_t port, bool make) {
  StreamBook* free = nullptr;
  for (StreamBook& s : b.streams) {
    if (s.used && s.kind == kind && s.card == card && s.port == port) return &s;
    if (!s.used && free == nullptr) free = &s;
  }
  if (!make || free == nullptr) return nullptr;
  *free = StreamBook{};
  free->used = true;
  free->kind = kind;
  free->card = card;
  free->port = port;
  return free;
}

GiftBook* giftOf(ResumeBooks& b, uint32_t stable) {
  if (stable == 0) return nullptr;
  for (GiftBook& g : b.gifts)
    if (g.stable == stable) return &g;
  return nullptr;
}

uint32_t addGift(ResumeBooks& b, port::Handle event, uint32_t serverValue) {
  GiftBook* free = nullptr;
  for (GiftBook& g : b.gifts)
    if (g.stable == 0) {
      free = &g;
      break;
    }
  if (free == nullptr || serverValue == 0) return 0;
  // The server's value, unless the caller already holds it for another gift
  // (a value of an earlier server): then one that no live gift has, on the
  // same side of bit 31, which only the library ever reads.
  uint32_t stable = serverValue;
  for (uint32_t n = 1; giftOf(b, stable) != nullptr; ++n)
    stable = (serverValue & 0x80000000u) | ((serverValue + n * 0x9E37u) & 0x7FFFFFFFu);
  if (stable == 0) stable = 1;
  *free = GiftBook{stable, event, serverValue, 0};
  return stable;
}

uint32_t serverValueOf(const ResumeBooks& b, uint32_t value) {
  if (value == 0) return 0;
  for (const GiftBook& g : b.gifts)
    if (g.stable == value) return g.current;
  return value;
}

void dropStream(ResumeBooks& b, StreamBook* s) {
  if (s == nullptr || !s->used) return;
  uint32_t gift = s->gift;
  *s = StreamBook{};
  letGo(b, gift);
}

void clearBooks(ResumeBooks& b) {
  for (GiftBook& g : b.gifts)
    if (g.stable != 0) freeGift(&g);
  b = ResumeBooks{};
}

namespace {

// The stream a stream request names, in the books' terms.
struct StreamAt {
  uint16_t kind, card, port;
};

// The stream of a stream request on `card`: the kind from its row, or from
// the block for the batch read, the ring requests and the map request; port 0
// for a row that passes port 0. False for a kind beyond 16 bits.
bool streamOf(const RequestShape& shape, const RequestBlock& request, uint16_t card, StreamAt* at) {
  // The batch read, ring requests and the map request name the kind at 528.
  static_assert(kOffBatchKind == kOffRingKind && kOffMapKind == kOffRingKind && kOffFilterKind == kOffRingKind,
                "the kind's place");
  const bool ringRequest = shape.op == BookOp::BatchRead || shape.op == BookOp::RingSize ||
                           shape.op == BookOp::WakeFill || shape.op == BookOp::MapRing ||
                           shape.op == BookOp::LatencyBudget || shape.op == BookOp::Filters;
  const uint32_t kind32 = ringRequest ? request.u32(kOffRingKind) : shape.kind;
  if (kind32 > 0xFFFF) return false;
  *at = StreamAt{static_cast<uint16_t>(kind32), card, shape.portZero ? uint16_t{0} : request.port()};
  return true;
}

void bookCardOpen(ResumeBooks& b, uint16_t card, int32_t result) {
  if (result == RES_OK || result == RES_ALREADY_OPEN) b.cards[card].open = true;
}

void bookCardClose(ResumeBooks& b, uint16_t card, int32_t result) {
  // 5: the client did not hold it; 45: the books were busy. Any other
  // answer (a device's close error too) has closed it for the client.
  if (result == RES_NOT_OPEN || result == RES_BUSY) return;
  b.cards[card].open = false;
  for (StreamBook& s : b.streams)
    if (s.used && s.card == card) dropStream(b, &s);
}

// A set-event request (ensure: the on-demand form) that attached `value`.
void bookStreamEvent(ResumeBooks& b, const StreamAt& at, bool ensure, uint32_t value, int32_t result) {
  // A pass-through card's device keeps the event whatever it answered.
  if (result == RES_OK || passThrough(b, at.card)) {
    StreamBook* s = streamBook(b, at.kind, at.card, at.port, true);
    if (s == nullptr) return;
    s->onDemand |= ensure;
    if (s->gift == value) return;  // the value it holds: nothing changes
    uint32_t old = s->gift;
    s->gift = giftOf(b, value) != nullptr ? value : 0;
    holdGift(b, s->gift);
    letGo(b, old);
  } else if (GiftBook* g = giftOf(b, value); g != nullptr && g->holders == 0) {
    freeGift(g);  // refused, and nothing else holds it: the server closed it
  }
}

void bookStreamStart(ResumeBooks& b, const StreamAt& at, bool ensure, int32_t result) {
  if (result != RES_OK) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, true)) {
    s->onDemand |= ensure;
    s->started = true;
    s->quiet = false;
  }
}

void bookStreamStop(ResumeBooks& b, const StreamAt& at, int32_t result) {
  if (result != RES_OK) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, false)) s->started = false;
}

// Releases the subscription whatever the stop answered.
void bookStreamRelease(ResumeBooks& b, const StreamAt& at) {
  dropStream(b, streamBook(b, at.kind, at.card, at.port, false));
}

void bookStreamClear(ResumeBooks& b, const StreamAt& at, int32_t result) {
  if (result != RES_OK) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, false); s != nullptr && !s->started)
    s->quiet = true;
}

// The one-record read: a stopped stream read empty is quiet.
void bookRecordRead(ResumeBooks& b, const StreamAt& at, const RequestBlock& answer, int32_t result) {
  const RecordRead* rr = recordReadOf(at.kind);
  StreamBook* s = streamBook(b, at.kind, at.card, at.port, false);
  if (result == RES_OK && rr != nullptr && s != nullptr && !s->started &&
      answer.u32(kOffRecord + rr->presenceOffset) == 0)
    s->quiet = true;  // read empty while stopped
}

// The batch read: a stopped stream with nothing left is quiet.
void bookBatchRead(ResumeBooks& b, const StreamAt& at, const RequestBlock& answer, int32_t result) {
  StreamBook* s = streamBook(b, at.kind, at.card, at.port, false);
  if (result == RES_OK && s != nullptr && !s->started && answer.u32(kOffBatchRemaining) == 0)
    s->quiet = true;
}

// The layout mapped (the request's subtype) is the one a restore asks for.
void bookRingMap(ResumeBooks& b, const StreamAt& at, uint16_t subtype, int32_t result) {
  if (result != RES_OK) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, true)) {
    s->mapped = true;
    s->mapSubtype = subtype;
  }
}

// A ring size or a wake fill (op) of `value`; 0 only asks, and books nothing.
void bookRingSetting(ResumeBooks& b, const StreamAt& at, BookOp op, uint32_t value, int32_t result) {
  if (result != RES_OK || value == 0) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, true)) {
    if (op == BookOp::RingSize) s->ringRecords = value;
    else s->wakeFill = value;
  }
}

// A latency budget, always set (0 too: it removes it).
void bookLatencyBudget(ResumeBooks& b, const StreamAt& at, uint32_t value, int32_t result) {
  if (result != RES_OK) return;
  if (StreamBook* s = streamBook(b, at.kind, at.card, at.port, value != 0)) s->budgetUs = value;
}

// A filter list the server took (0 entries: none).
void bookFilters(ResumeBooks& b, const StreamAt& at, const RequestBlock& request, int32_t result) {
  if (result != RES_OK) return;
  const uint32_t count = request.u32(kOffFilterCount);
  if (count > filter::kMaxFilterEntries) return;
  StreamBook* s = streamBook(b, at.kind, at.card, at.port, count != 0);
  if (s == nullptr) return;
  s->filterMode = request.u32(kOffFilterMode);
  s->filterCount = count;
  for (uint32_t i = 0; i < count; ++i)
    s->filters[i] = filter::getEntry(request.at(kOffFilterEntries + i * kFilterEntryBytes));
}

}  // namespace

void noteAnswer(ResumeBooks& b, const RequestShape& shape, const RequestBlock& request,
                const RequestBlock& answer, int32_t result) {
  const uint16_t card = request.card();
  if (card >= kBookCards || shape.op == BookOp::None) return;
  if (shape.op == BookOp::OpenCard) return bookCardOpen(b, card, result);
  if (shape.op == BookOp::CloseCard) return bookCardClose(b, card, result);
  StreamAt at;
  if (!streamOf(shape, request, card, &at)) return;
  const bool ensure = shape.op == BookOp::EnsureSetEvent || shape.op == BookOp::EnsureStart;
  switch (shape.op) {
    case BookOp::SetEvent:
    case BookOp::EnsureSetEvent: return bookStreamEvent(b, at, ensure, request.u32(shape.eventAt), result);
    case BookOp::Start:
    case BookOp::EnsureStart: return bookStreamStart(b, at, ensure, result);
    case BookOp::Stop: return bookStreamStop(b, at, result);
    case BookOp::StopRelease: return bookStreamRelease(b, at);
    case BookOp::Clear: return bookStreamClear(b, at, result);
    case BookOp::Read: return bookRecordRead(b, at, answer, result);
    case BookOp::BatchRead: return bookBatchRead(b, at, answer, result);
    case BookOp::MapRing: return bookRingMap(b, at, request.subtype(), result);
    case BookOp::RingSize:
    case BookOp::WakeFill: return bookRingSetting(b, at, shape.op, request.u32(kOffRingWanted), result);
    case BookOp::LatencyBudget: return bookLatencyBudget(b, at, request.u32(kOffRingWanted), result);
    case BookOp::Filters: return bookFilters(b, at, request, result);
    default: return;
  }
}

}  // namespace qiv::client
