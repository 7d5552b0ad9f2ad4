// The subscriber table: one subscription per (client, stream), each with its
// own ring of records. The stream's thread stores every record, with its
// stamp, into the ring of each started subscription; a full ring keeps its
// oldest records, drops the new one, marks the oldest unread record and
// counts the loss.
//
// Invariants:
//   - Slots are taken and freed only under subscriberMutex, so the walk rule
//     (stop at the first free slot) never hides a subscription in use.
//   - A subscription belongs to exactly one stream generation; records of a
//     later stream in the same slot never reach it.
//   - Ring fields, started and clientEvent change only under the ring lock of
//     the subscription's stream slot (or before the subscription is published
//     with magic SLOT_USED); count and lostCount are also read without it.
//   - A client event value is owned once per client: it is closed when the
//     last subscription (or pass-through registration) holding it lets go of
//     it. A given event that nothing holds is closed when its attach is
//     refused, when its giver's session ends, or when its giver has ended.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

namespace streams_internal {
std::atomic<int> ringAllocFailuresLeft{0};
}

namespace {

// Tries of one drop's claim on the oldest record; each failure means the
// client took records meanwhile (then there is room) or rewrote its word.
constexpr int kDropTries = 8;

// A client event handed to the device library for a pass-through card: the
// device signals it, so the server keeps it open until the client closes the
// card, its session ends or the card leaves the device library. clientPid 0:
// free. Guarded by subscriberMutex.
struct PassThroughEvent {
  uint32_t clientPid;
  uint16_t card;
  uint16_t port;
  StreamKind kind;
  port::Handle value;
};
PassThroughEvent passThroughEvents[kSubscriberSlots] GUARDED_BY(subscriberMutex);

// True when a subscription or a pass-through registration holds `ev`.
// Needs subscriberMutex (for the pass-through records).
bool giftHeldLocked(port::Handle ev) REQUIRES(subscriberMutex) {
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m == SLOT_USED && ld(u.clientEvent) == ev) return true;
  }
  for (const PassThroughEvent& p : passThroughEvents)
    if (p.clientPid != 0 && p.value == ev) return true;
  return false;
}

// Closes a given event that nothing holds. Needs subscriberMutex.
void closeIfLooseLocked(port::Handle ev) REQUIRES(subscriberMutex) {
  if (ev != port::kNullHandle && !giftHeldLocked(ev)) port::closeHandle(ev);
}

void closeIfLoose(port::Handle ev) {
  subscriberMutex.lock();
  closeIfLooseLocked(ev);
  subscriberMutex.unlock();
}

// Forgets the pass-through events that match (card < 0: any card; clientPid
// 0: any client) and closes those nothing else holds. Needs subscriberMutex.
void forgetPassThroughLocked(uint32_t clientPid, int card) REQUIRES(subscriberMutex) {
  for (PassThroughEvent& p : passThroughEvents) {
    if (p.clientPid == 0 || (clientPid != 0 && p.clientPid != clientPid) ||
        (card >= 0 && p.card != static_cast<uint16_t>(card)))
      continue;
    port::Handle ev = p.value;
    p = PassThroughEvent{};
    closeIfLooseLocked(ev);
  }
}

// Remembers that the device holds `ev` for the client's (card, port, kind),
// in place of what it held before. A full table keeps it untracked: it is
// then closed at the end of the client's session.
void rememberPassThrough(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                         port::Handle ev) {
  subscriberMutex.lock();
  PassThroughEvent* free = nullptr;
  PassThroughEvent* same = nullptr;
  for (PassThroughEvent& p : passThroughEvents) {
    if (p.clientPid == 0 && free == nullptr) free = &p;
    if (p.clientPid == clientPid && p.card == card && p.port == port && p.kind == kind) same = &p;
  }
  if (same != nullptr) {
    port::Handle previous = same->value;
    same->value = ev;
    if (previous != ev) closeIfLooseLocked(previous);
  } else if (free != nullptr) {
    *free = PassThroughEvent{clientPid, card, port, kind, ev};
  }
  subscriberMutex.unlock();
}

bool giverEnded(const port::GivenEventInfo& g) {
  uint64_t now = port::processStartTime(g.giverPid);
  return now == 0 || (g.giverStart != 0 && now != g.giverStart);
}

// Take rule from `from` upward; -1 when no slot is free. Needs subscriberMutex.
int takeSubscriptionSlot(int from) REQUIRES(subscriberMutex) {
  for (int k = from; k < kSubscriberSlots; k++) {
    uint32_t m = ld(subscriberTable[k].magic);
    if (m == SLOT_FREE || m == SLOT_HOLE) return k;
  }
  return -1;
}

// Makes a subscription of `clientPid` to stream `s`, searching for a slot from
// `from` upward. Needs streamMutex and subscriberMutex. Returns its index, or
// -1 when the table is full or the ring could not be allocated; then nothing
// was written and the stream's subscriberCount is unchanged.
int makeSubscriptionLocked(uint32_t clientPid, int s, int32_t capacity, int from)
    REQUIRES(streamMutex, subscriberMutex) {
  StreamSlot& slot = streamTable[s];
  StreamKind kind = ld(slot.kind);
  const StreamKindInfo* info = streamKindInfo(kind);
  if (info == nullptr) return -1;
  int k = takeSubscriptionSlot(from);
  if (k < 0) return -1;
  RingMemory ring;
  if (kind == 17) {
    capacity = 0;
  } else if (!allocRing(capacity, info->recordSize, info->presenceOffset, kRingInServer, clientPid, &ring)) {
    return -1;
  }
  Subscription& u = subscriberTable[k];
  // The slot is free, so no stream thread looks past its magic yet.
  st(u.clientPid, clientPid);
  st(u.clientEvent, port::kNullHandle);
  st(u.stream, static_cast<uint32_t>(s));
  st(u.started, static_cast<uint8_t>(0));
  st(u.full, 0, std::memory_order_relaxed);
  st(u.lostCount, 0u);
  st(u.capacity, capacity);
  st(u.count, 0);
  u.writePos = 0;
  u.shared = ring.header;
  u.records = ring.header != nullptr ? ring.records() : nullptr;
  u.mapping = port::kNullHandle;
  u.mapEpoch = 0;
  u.mapToken = 0;
  u.slotBytes = ring.slotBytes;
  u.stamps = ring.stamps;
  u.stampStride = ring.stampStride;
  u.mapVersion = 0;
  st(u.streamGeneration, ld(slot.generation));
  st(u.card, ld(slot.card));
  st(u.port, ld(slot.port));
  st(u.kind, kind);
  st(u.recordSize, info->recordSize);
  st(u.presenceOffset, info->presenceOffset);
  st(u.wakeFill, 0u);
  u.filter = nullptr;
  st(u.filterMode, uint8_t{0});
  st(u.filterCount, uint8_t{0});
  st(u.filteredCount, uint64_t{0});
  st(u.budgetNs, uint64_t{0});
  u.wokenPos = 0;
  st(u.deadline, uint64_t{0});
  addTo(slot.subscriberCount, 1u);
  st(u.magic, SLOT_USED);
  return k;
}

// Zero-fill, then the free rule. Needs subscriberMutex and the ring lock of
// the subscription's stream.
void clearSubscriptionLocked(int k) REQUIRES(subscriberMutex) {
  Subscription& u = subscriberTable[k];
  bool nextFree = k + 1 >= kSubscriberSlots || ld(subscriberTable[k + 1].magic) == SLOT_FREE;
  st(u.magic, nextFree ? SLOT_FREE : SLOT_HOLE);
  st(u.clientPid, 0u);
  st(u.clientEvent, port::kNullHandle);
  st(u.stream, 0u);
  st(u.started, static_cast<uint8_t>(0));
  st(u.full, 0, std::memory_order_relaxed);
  st(u.lostCount, 0u);
  st(u.capacity, 0);
  st(u.count, 0);
  u.writePos = 0;
  u.shared = nullptr;
  u.records = nullptr;
  u.mapping = port::kNullHandle;
  u.mapEpoch = 0;
  u.mapToken = 0;
  u.slotBytes = 0;
  u.stamps = nullptr;
  u.stampStride = 0;
  u.mapVersion = 0;
  st(u.streamGeneration, 0u);
  st(u.card, static_cast<uint16_t>(0));
  st(u.port, static_cast<uint16_t>(0));
  st(u.kind, 0u);
  st(u.recordSize, 0u);
  st(u.presenceOffset, 0u);
  st(u.wakeFill, 0u);
  u.filter = nullptr;
  st(u.filterMode, uint8_t{0});
  st(u.filterCount, uint8_t{0});
  st(u.filteredCount, uint64_t{0});
  st(u.budgetNs, uint64_t{0});
  u.wokenPos = 0;
  st(u.deadline, uint64_t{0});
}

// True when another subscription of the client still holds `ev`.
bool eventHeldElsewhere(uint32_t clientPid, port::Handle ev, int except) {
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (k == except || m != SLOT_USED || ld(u.clientPid) != clientPid) continue;
    if (ld(u.clientEvent) == ev) return true;
  }
  return false;
}

// Frees subscription k. Needs subscriberMutex (and no ring lock). A started
// subscription of a stream still in its slot gives back its start; when it
// was the last started one, the device stream is stopped exactly as the last
// stop request would have stopped it (a client that dies or closes its card
// with a stream started must not leave the device streaming for nobody).
// subscriberCount is lowered when asked.
void releaseSubscriptionLocked(int k, bool lowerSubscriberCount) REQUIRES(subscriberMutex) {
  Subscription& u = subscriberTable[k];
  uint32_t pid = ld(u.clientPid);
  int s = static_cast<int>(ld(u.stream));
  uint32_t gen = ld(u.streamGeneration);
  const uint16_t card = ld(u.card), port = ld(u.port);
  const StreamKind kind = ld(u.kind);
  StreamSlot& slot = streamTable[s];
  port::Handle ring = ringLockOf(s);

  port::lockMutex(ring, port::kInfinite);
  bool wasStarted = u.started != 0;
  st(u.started, static_cast<uint8_t>(0));
  port::Handle ev = ld(u.clientEvent);
  // A client still reading the ring directly sees it closed and finds no
  // subscription when it asks for it again, as a read request would.
  closeRing(u);
  const RingMemory memory = ringMemoryOf(u);
  const uint64_t sized = sizedBytes(kind, u.capacity, u.recordSize);
  FilterSet* filters = u.filter;
  clearSubscriptionLocked(k);
  // Its filters go with it, and out of the stream's index (one that could
  // not be made smaller stays: its bit for this slot counts for nobody
  // until a subscription with filters takes the slot and builds it anew).
  if (filters != nullptr) rebuildFilterIndex(s, gen);
  port::unlockMutex(ring);
  delete filters;
  if (sized != 0) sizedRingTotal.fetch_sub(sized, std::memory_order_acq_rel);

  if (ld(slot.generation) == gen) {
    if (wasStarted) {
      port::lockMutex(controlLockOf(s), port::kInfinite);
      uint32_t c = ld(slot.startedCount);
      if (ld(slot.generation) == gen && c > 0) {
        st(slot.startedCount, c - 1);
        const StreamKindInfo* info = streamKindInfo(kind);
        if (c == 1 && ld(slot.liveGeneration) == gen && info != nullptr && info->stopOrd != 0)
          device(info->stopOrd, card, port);
      }
      port::unlockMutex(controlLockOf(s));
    }
    if (lowerSubscriberCount) {
      uint32_t c = ld(slot.subscriberCount);
      while (c > 0 && !std::atomic_ref<uint32_t>(slot.subscriberCount).compare_exchange_weak(c, c - 1)) {
      }
    }
  }
  if (ev != port::kNullHandle && !eventHeldElsewhere(pid, ev, -1)) closeIfLooseLocked(ev);
  freeRing(memory);
}

bool matches(const Subscription& u, uint32_t clientPid, uint16_t card, uint16_t port,
             StreamKind kind) {
  return ld(u.clientPid) == clientPid && ld(u.card) == card && ld(u.port) == port &&
         ld(u.kind) == kind;
}

}  // namespace

namespace streams_internal {

std::atomic<uint64_t> sizedRingTotal{0};

void subscribeStreamLocked(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  int s = findStreamLocked(card, port, kind);
  if (s < 0) return;
  subscriberMutex.lock();
  makeSubscriptionLocked(clientPid, s, kStreamRingCapacity, 0);
  subscriberMutex.unlock();
}

void releaseAllSubscriptions() {
  if (!subscriberMutex.valid()) return;
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    uint32_t m = ld(subscriberTable[k].magic);
    if (m == SLOT_FREE) break;
    if (m == SLOT_USED) releaseSubscriptionLocked(k, true);
  }
  forgetPassThroughLocked(0, -1);
  for (int s = 0; s < kStreamSlots; s++) {
    port::lockMutex(ringLockOf(s), port::kInfinite);
    freeFilterIndex(streamFilterIndex[s]);
    streamFilterIndex[s] = nullptr;
    port::unlockMutex(ringLockOf(s));
  }
  subscriberMutex.unlock();
}

}  // namespace streams_internal

void subscribeCard(uint32_t clientPid, uint16_t card) {
  streamMutex.lock();
  subscriberMutex.lock();
  int from = 0;
  for (int i = 0; i < kStreamSlots; i++) {
    const StreamSlot& s = streamTable[i];
    uint32_t m = ld(s.magic);
    if (m == SLOT_FREE) break;
    StreamKind kind = ld(s.kind);
    if (m != SLOT_USED || ld(s.card) != card || kind == 7 || kind == 21) continue;
    int k = makeSubscriptionLocked(clientPid, i, kCardRingCapacity, from);
    if (k >= 0) {
      from = k + 1;
    } else if (takeSubscriptionSlot(from) < 0) {
      break;  // table full: the remaining streams get no subscription
    }
  }
  subscriberMutex.unlock();
  streamMutex.unlock();
}

void subscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  streamMutex.lock();
  subscribeStreamLocked(clientPid, card, port, kind);
  streamMutex.unlock();
}

void ensureSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  // Look-up and registration under one hold of streamMutex: two clients that
  // ask for the same new stream at once get one stream and a subscription each.
  streamMutex.lock();
  int s = findStreamLocked(card, port, kind);
  if (s < 0) {
    if (registerStreamLocked(card, port, kind) != 1) {
      streamMutex.unlock();
      return;
    }
    s = findStreamLocked(card, port, kind);
    subscriberMutex.lock();
    int k = s < 0 ? -1 : makeSubscriptionLocked(clientPid, s, kStreamRingCapacity, 0);
    subscriberMutex.unlock();
    // A stream made for this client alone, which it could not subscribe to
    // (full table, no memory for the ring), would run for nobody: end it.
    if (s >= 0 && k < 0) endStreamLocked(s, ld(streamTable[s].generation));
  } else {
    uint32_t gen = ld(streamTable[s].generation);
    bool have = false;
    for (int k = 0; k < kSubscriberSlots && !have; k++) {
      const Subscription& u = subscriberTable[k];
      uint32_t m = ld(u.magic);
      if (m == SLOT_FREE) break;
      have = m == SLOT_USED && ld(u.clientPid) == clientPid &&
             ld(u.stream) == static_cast<uint32_t>(s) && ld(u.streamGeneration) == gen;
    }
    if (!have) subscribeStreamLocked(clientPid, card, port, kind);
  }
  streamMutex.unlock();
}

int findSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  // A subscription whose stream still runs wins; otherwise the first one whose
  // stream ended but whose slot was not taken again (its records stay readable).
  int firstEnded = -1;
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || !matches(u, clientPid, card, port, kind)) continue;
    const StreamSlot& slot = streamTable[ld(u.stream)];
    uint32_t gen = ld(u.streamGeneration);
    if (ld(slot.liveGeneration) == gen) return k;
    if (firstEnded < 0 && ld(slot.generation) == gen) firstEnded = k;
  }
  return firstEnded;
}

int32_t setSubscriberEvent(uint32_t clientPid, uint16_t card, uint16_t port, uint32_t event,
                           StreamKind kind) {
  // Only an event that this client gave to the server is ever stored or passed
  // on: a value naming one of the server's own handles is refused.
  // A refused attach closes the given event unless something else of this
  // client holds it: nobody would ever close it otherwise.
  if (!port::isGivenEvent(event, clientPid)) return RES_NOT_OPEN;
  if (isCardDirect(card)) {
    const StreamKindInfo* info = streamKindInfo(kind);
    if (info == nullptr || info->registerOrd == 0) {
      closeIfLoose(event);
      return RES_NOT_OPEN;
    }
    // Whatever the device answers, it has seen the value: keep it open until
    // the client lets go of the card.
    int32_t r = kind == 17 ? device(info->registerOrd, card, event)
                           : device(info->registerOrd, card, port, event);
    rememberPassThrough(clientPid, card, port, kind, event);
    return r;
  }
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) {
    closeIfLoose(event);
    return RES_NOT_OPEN;
  }
  Subscription& u = subscriberTable[k];
  const uint32_t gen = ld(u.streamGeneration);
  port::Handle previous = ld(u.clientEvent);  // only this client's thread writes it
  if (previous == event) return RES_OK;
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  port::lockMutex(ring, port::kInfinite);
  bool mine = stillSubscribed(u, clientPid, gen);
  if (mine) st(u.clientEvent, event);
  port::unlockMutex(ring);
  if (!mine) {  // freed meanwhile (its card left the device)
    closeIfLoose(event);
    return RES_NOT_OPEN;
  }
  if (previous != port::kNullHandle && !eventHeldElsewhere(clientPid, previous, -1))
    closeIfLoose(previous);
  return RES_OK;
}

void unsubscribeCard(uint32_t clientPid, uint16_t card) {
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.clientPid) != clientPid || ld(u.card) != card) continue;
    releaseSubscriptionLocked(k, false);
  }
  forgetPassThroughLocked(clientPid, card);
  subscriberMutex.unlock();
}

void unsubscribeClient(uint32_t clientPid) {
  struct Ended {
    int stream;
    uint32_t generation;
  };
  Ended ended[kSubscriberSlots];
  int n = 0;
  streamMutex.lock();
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.clientPid) != clientPid) continue;
    StreamKind kind = ld(u.kind);
    if (kind == 7 || kind == 21) ended[n++] = {static_cast<int>(ld(u.stream)), ld(u.streamGeneration)};
    releaseSubscriptionLocked(k, true);
  }
  forgetPassThroughLocked(clientPid, -1);
  // A large-record stream lives for its subscribers only (as after the stop
  // request of its last one).
  for (int i = 0; i < n; i++) {
    bool used = false;
    for (int k = 0; k < kSubscriberSlots && !used; k++) {
      const Subscription& u = subscriberTable[k];
      uint32_t m = ld(u.magic);
      if (m == SLOT_FREE) break;
      used = m == SLOT_USED && ld(u.stream) == static_cast<uint32_t>(ended[i].stream) &&
             ld(u.streamGeneration) == ended[i].generation;
    }
    if (!used) endStreamLocked(ended[i].stream, ended[i].generation);
  }
  subscriberMutex.unlock();
  streamMutex.unlock();
}

void releaseCardLeftovers(uint16_t card) {
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.card) != card) continue;
    // Only subscriptions of streams that have ended: the card left the device.
    const StreamSlot& slot = streamTable[ld(u.stream)];
    if (ld(slot.liveGeneration) == ld(u.streamGeneration)) continue;
    releaseSubscriptionLocked(k, true);
  }
  forgetPassThroughLocked(0, card);
  subscriberMutex.unlock();
}

void releaseLooseGifts(uint32_t clientPid) {
  constexpr size_t kMaxGifts = 1024;  // the size of an inbox
  auto* gifts = new (std::nothrow) port::GivenEventInfo[kMaxGifts];
  if (gifts == nullptr) return;
  size_t n = port::listGivenEvents(gifts, kMaxGifts);
  if (n > kMaxGifts) n = kMaxGifts;
  subscriberMutex.lock();
  for (size_t i = 0; i < n; i++) {
    const port::GivenEventInfo& g = gifts[i];
    if (giftHeldLocked(g.value)) continue;
    if (g.giverPid == clientPid || giverEnded(g)) port::closeHandle(g.value);
  }
  subscriberMutex.unlock();
  delete[] gifts;
}

void unsubscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || !matches(u, clientPid, card, port, kind)) continue;
    releaseSubscriptionLocked(k, true);
  }
  subscriberMutex.unlock();
}

namespace {

// A full ring drops a record: the oldest unread one (at r) takes the mark and
// lostCount rises, in one claim on the read word, so a consumer that takes
// that record at the same moment either took it first (then the ring had
// room after all: false, r moved) or gets it with the mark. `word` is the
// read word as last seen.
bool dropRecord(Subscription& u, uint32_t w, uint64_t* word, uint32_t* r) {
  ring::Header* h = u.shared;
  const uint32_t capacity = static_cast<uint32_t>(u.capacity);
  for (int tries = 0; tries < kDropTries; ++tries) {
    const uint64_t next = ring::pack(*r, true, ld(u.lostCount) + 1);
    if (h->read.compare_exchange_strong(*word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      *word = next;
      addTo(u.lostCount, 1u);
      return true;
    }
    *r = ring::clampRead(w, capacity, ring::positionOf(*word));
    if (w - *r < capacity) return false;
  }
  // A client that keeps rewriting its word loses the record unmarked.
  addTo(u.lostCount, 1u);
  return true;
}

// Makes the read word's copy of lostCount the subscription's again after it
// rose outside the ring lock (records missed for a busy ring lock).
void syncLostBits(Subscription& u, uint64_t word) {
  for (int tries = 0; tries < kDropTries; ++tries) {
    const uint32_t lost = ld(u.lostCount);
    if (ring::lostBitsOf(word) == (lost & ring::kLostMask)) return;
    const uint64_t next = ring::pack(ring::positionOf(word), ring::markOf(word), lost) |
                          (word & ring::kClosedBit);
    if (u.shared->read.compare_exchange_strong(word, next, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
      return;
  }
}

// The wake fill a group is held to: the client's, or (a client with a
// budget that asked for none) half the ring, so that a burst still wakes it
// long before the ring is full.
uint32_t effectiveWakeFill(const Subscription& u) {
  if (u.wakeFill > 1) return u.wakeFill;
  if (u.budgetNs != 0) {
    const uint32_t half = static_cast<uint32_t>(u.capacity) / 2;
    return half > 1 ? half : 1;
  }
  return 1;
}

// The stamp of the record at position `pos` of the ring. Needs the ring lock.
uint64_t stampAt(const Subscription& u, uint32_t pos) {
  uint64_t v;
  const uint32_t slot = pos % static_cast<uint32_t>(u.capacity);
  std::memcpy(&v, u.stamps + static_cast<size_t>(slot) * u.stampStride, ring::kStampBytes);
  return v;
}

// Signals the client of u for what its ring holds, by the rule of the
// waiting word: a mapped ring's client only when it said it waits (the
// fence pairs with the one it makes between saying so and its last look),
// any other client always. `signal` false: every change but the signal
// itself (the caller signalled the same event already). True when it
// signalled or would have. Needs the ring lock.
bool wakeClient(Subscription& u, bool signal) {
  const port::Handle ev = ld(u.clientEvent, std::memory_order_relaxed);
  if (ev == port::kNullHandle) return false;
  ring::Header* h = u.shared;
  uint32_t waiting = ring::kSignalAlways;
  if (u.mapping != port::kNullHandle) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    waiting = h->waiting.load(std::memory_order_relaxed);
  }
  if (waiting == ring::kReading) return false;
  if (waiting == ring::kWaiting && h->waiting.exchange(ring::kReading, std::memory_order_acq_rel) != ring::kWaiting)
    return false;
  if (signal) port::setEvent(ev);
  return true;
}

// Arms the subscription's deadline for the oldest unread record it was not
// woken for, when none is armed. `unread`: records in the ring now;
// `waiting`: the client's waiting word as the fan-out read it. A mapped
// ring's client that is reading (it looks at its records' stamps itself
// before it sleeps), or that waits but looks again on its own before the
// deadline (wakeAt), needs no timer. Needs the ring lock.
void armDeadline(Subscription& u, uint32_t unread, uint32_t waiting) {
  if (ld(u.deadline, std::memory_order_relaxed) != 0) return;
  const uint32_t sinceWoken = u.writePos - u.wokenPos;
  const uint32_t notWoken = sinceWoken < unread ? sinceWoken : unread;
  if (notWoken == 0) return;
  uint64_t made = stampAt(u, u.writePos - notWoken);
  if (made == 0) made = port::monotonicNs();  // a record without a stamp: from now
  const uint64_t deadline = made + u.budgetNs;
  if (u.mapping != port::kNullHandle) {
    if (waiting == ring::kReading) return;
    if (waiting == ring::kWaiting) {
      const uint64_t wakeAt = u.shared->wakeAt.load(std::memory_order_relaxed);
      if (wakeAt != 0 && wakeAt <= deadline) return;
    }
  }
  st(u.deadline, deadline, std::memory_order_seq_cst);
  armBudgetTimer(deadline);
}

// The filters' answers for one group: for each subscription slot the mask
// of the group's records it matches (groups of at most 64 records, as the
// stream threads make them), or, for a longer group (tests), one bit per
// subscription slot and record.
struct FilterAnswers {
  bool answered = false;
  bool shortGroup = true;
  uint64_t matched[kSubscriberSlots];
  uint64_t (*bits)[kFilterWords] = nullptr;
};

void answerFilters(const FilterIndex* filters, const uint8_t* slots, uint32_t slotBytes, int n, FilterAnswers* a) {
  a->shortGroup = n <= 64;
  if (a->shortGroup) {
    std::memset(a->matched, 0, sizeof a->matched);
    for (int i = 0; i < n; i++) {
      uint64_t b[kFilterWords];
      filterMatches(filters, slots + static_cast<size_t>(i) * slotBytes, b);
      for (int w = 0; w < kFilterWords; w++)
        for (uint64_t v = b[w]; v != 0; v &= v - 1) a->matched[w * 64 + __builtin_ctzll(v)] |= uint64_t{1} << i;
    }
    a->answered = true;
    return;
  }
  a->bits = static_cast<uint64_t(*)[kFilterWords]>(std::malloc(sizeof(uint64_t) * kFilterWords * n));
  if (a->bits != nullptr)
    for (int i = 0; i < n; i++) filterMatches(filters, slots + static_cast<size_t>(i) * slotBytes, a->bits[i]);
  a->answered = a->bits != nullptr;
}

}  // namespace

namespace streams_internal {

FilterIndex* streamFilterIndex[kStreamSlots];

bool rebuildFilterIndex(int stream, uint32_t generation) {
  bool noMemory = false;
  FilterIndex* index = buildFilterIndex(stream, generation, &noMemory);
  if (noMemory) return false;
  FilterIndex* old = streamFilterIndex[stream];
  streamFilterIndex[stream] = index;
  freeFilterIndex(old);
  return true;
}

bool budgetWake(Subscription& u, bool signal) {
  if (ld(u.deadline, std::memory_order_relaxed) == 0) return false;
  st(u.deadline, 0, std::memory_order_relaxed);
  const uint32_t unread = ringUnread(u);
  const uint32_t sinceWoken = u.writePos - u.wokenPos;
  u.wokenPos = u.writePos;
  if (!u.started || unread == 0 || sinceWoken == 0) return false;
  return wakeClient(u, signal);
}

}  // namespace streams_internal

void fanOutSlots(int stream, uint32_t generation, const uint8_t* slots, int n) {
  const uint32_t index = static_cast<uint32_t>(stream);
  std::atomic_ref<uint64_t>(streamTable[stream].delivered).fetch_add(static_cast<uint64_t>(n),
                                                                      std::memory_order_relaxed);
  // The filters are asked once per group, at the first subscription that
  // has any (each stream thread its own answers: it holds its ring lock).
  const FilterIndex* filters = streamFilterIndex[stream];
  if (filters != nullptr && filterIndexGeneration(filters) != generation) filters = nullptr;
  FilterAnswers* answers = nullptr;
  const uint64_t all = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.stream) != index || ld(u.streamGeneration) != generation) continue;
    // From here on the subscription is this stream's, and its ring fields are
    // guarded by the ring lock that the caller holds.
    if (!u.started || u.records == nullptr) continue;
    const uint32_t size = u.recordSize;
    const uint32_t slotBytes = ring::slotBytesOf(size);
    const uint32_t stampAtInSlot = ring::stampAtOf(size);
    const bool filtered = u.filterMode != 0 && filters != nullptr;
    if (filtered && answers == nullptr) {
      static thread_local FilterAnswers perThread;
      answers = &perThread;
      answers->answered = false;
      answers->bits = nullptr;
      answerFilters(filters, slots, slotBytes, n, answers);
    }
    // Which records pass: all (no filters, or filters that could not be
    // answered: nothing is lost for them), those of a mask, or by the bits.
    const bool reject = u.filterMode == 1 + filter::kReject;
    const bool useBits = filtered && answers->answered && !answers->shortGroup;
    uint64_t passing = all;
    if (filtered && answers->answered && answers->shortGroup) {
      passing = (reject ? ~answers->matched[k] : answers->matched[k]) & all;
      if (passing == 0) {
        addTo(u.filteredCount, static_cast<uint64_t>(n));  // all kept out: the ring is not touched
        continue;
      }
    }
    const bool masked = passing != all;
    const int word = k / 64;
    const uint64_t bit = uint64_t{1} << (k % 64);
    ring::Header* h = u.shared;
    const uint32_t capacity = static_cast<uint32_t>(u.capacity);
    // The server's own rings and version-2 mappings take a record with its
    // stamp in one copy; a version-1 mapping takes the record, and its stamp
    // goes to the server's array.
    const bool together = u.slotBytes == slotBytes;
    uint32_t w = u.writePos;
    // The consumer only ever moves the read position on, so a stale one
    // leaves less room than there is; it is read again only when the ring
    // looks full.
    uint64_t rw = h->read.load(std::memory_order_acquire);
    uint32_t r = ring::clampRead(w, capacity, ring::positionOf(rw));
    uint32_t lost = 0, skipped = 0;
    // The slot the next record goes to, kept beside w (no division per record).
    uint32_t slot = w % capacity;
    if (!masked && !useBits) {
      // Every record: the plain loop, with nothing more live across its
      // copies than it needs (the stream without filters is the hot path).
      for (int i = 0; i < n; i++) {
        if (w - r >= capacity) {
          rw = h->read.load(std::memory_order_acquire);
          r = ring::clampRead(w, capacity, ring::positionOf(rw));
        }
        // Full: keep the oldest records; mark the oldest unread one and
        // count the loss.
        if (w - r >= capacity && dropRecord(u, w, &rw, &r)) {
          lost++;
          continue;
        }
        const uint8_t* from = slots + static_cast<size_t>(i) * slotBytes;
        if (together) {
          std::memcpy(u.records + static_cast<size_t>(slot) * slotBytes, from, slotBytes);
        } else {
          std::memcpy(u.records + static_cast<size_t>(slot) * u.slotBytes, from, size);
          std::memcpy(u.stamps + static_cast<size_t>(slot) * u.stampStride, from + stampAtInSlot, ring::kStampBytes);
        }
        w++;
        if (++slot == capacity) slot = 0;
      }
    } else {
      // The records that pass, oldest first (a short group: only the set
      // bits of its mask are visited); the others are kept out by the
      // filters: neither stored nor lost.
      uint64_t left = passing;
      if (masked) skipped = static_cast<uint32_t>(n - __builtin_popcountll(passing));
      for (int i = 0; i < n; i++) {
        if (masked) {
          if (left == 0) break;
          i = __builtin_ctzll(left);
          left &= left - 1;
        } else if (((answers->bits[i][word] & bit) != 0) == reject) {
          skipped++;
          continue;
        }
        if (w - r >= capacity) {
          rw = h->read.load(std::memory_order_acquire);
          r = ring::clampRead(w, capacity, ring::positionOf(rw));
        }
        if (w - r >= capacity && dropRecord(u, w, &rw, &r)) {
          lost++;
          continue;
        }
        const uint8_t* from = slots + static_cast<size_t>(i) * slotBytes;
        if (together) {
          std::memcpy(u.records + static_cast<size_t>(slot) * slotBytes, from, slotBytes);
        } else {
          std::memcpy(u.records + static_cast<size_t>(slot) * u.slotBytes, from, size);
          std::memcpy(u.stamps + static_cast<size_t>(slot) * u.stampStride, from + stampAtInSlot, ring::kStampBytes);
        }
        w++;
        if (++slot == capacity) slot = 0;
      }
    }
    if (skipped != 0) addTo(u.filteredCount, uint64_t{skipped});
    // Nothing stored and nothing lost (all kept out by the filters): the
    // ring and its client stay as they were.
    if (w == u.writePos && lost == 0) continue;
    u.writePos = w;
    if (ring::lostBitsOf(rw) != (ld(u.lostCount) & ring::kLostMask)) syncLostBits(u, rw);
    h->write.store(w, std::memory_order_release);
    h->lost.store(ld(u.lostCount), std::memory_order_release);
    port::Handle ev = ld(u.clientEvent, std::memory_order_relaxed);
    // A mapped ring's client may read while records arrive: the signal goes
    // only to a client that said it waits (the waiting word, set before it
    // looks at the ring a last time and sleeps; the fence pairs with the one
    // it makes between the two), or to one that never said either.
    uint32_t waiting = ring::kSignalAlways;
    if (u.mapping != port::kNullHandle) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      waiting = h->waiting.load(std::memory_order_relaxed);
      rw = h->read.load(std::memory_order_acquire);
      r = ring::clampRead(w, capacity, ring::positionOf(rw));
    }
    const uint32_t c = w - r;
    st(u.count, static_cast<int32_t>(c), std::memory_order_relaxed);
    st(u.full, c == capacity ? 1 : 0, std::memory_order_relaxed);
    // One signal for the group: the client's event is an auto-reset event, so
    // a signal per record would wake it no more often. A client that asked
    // for a wake fill is signalled once its ring holds that many records, or
    // when the ring is full or dropped a record, never later; one with a
    // latency budget also once the oldest record it was not woken for has
    // waited the budget (the budget timer).
    if (ev == port::kNullHandle) continue;
    const bool fillReached = c >= effectiveWakeFill(u) || c == capacity || lost != 0;
    if (!fillReached) {
      if (u.budgetNs != 0) armDeadline(u, c, waiting);
      continue;
    }
    if (waiting == ring::kReading) continue;
    if (waiting == ring::kWaiting &&
        h->waiting.exchange(ring::kReading, std::memory_order_acq_rel) != ring::kWaiting)
      continue;
    port::setEvent(ev);
    if (u.budgetNs != 0) {
      u.wokenPos = w;
      st(u.deadline, 0, std::memory_order_relaxed);
    }
  }
  if (answers != nullptr) {
    std::free(answers->bits);
    answers->bits = nullptr;
  }
}

void fanOutRecords(int stream, uint32_t generation, const uint8_t* records, const uint64_t* stamps, int n) {
  // The records in the stream thread's slot layout, each with its stamp.
  const uint32_t size = ld(streamTable[stream].recordSize);
  if (size == 0 || n <= 0) return;
  const uint32_t slotBytes = ring::slotBytesOf(size);
  auto* slots = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), slotBytes));
  if (slots == nullptr) return;
  for (int i = 0; i < n; i++) {
    uint8_t* to = slots + static_cast<size_t>(i) * slotBytes;
    std::memcpy(to, records + static_cast<size_t>(i) * size, size);
    const uint64_t stamp = stamps != nullptr ? stamps[i] : 0;
    std::memcpy(to + ring::stampAtOf(size), &stamp, ring::kStampBytes);
  }
  fanOutSlots(stream, generation, slots, n);
  std::free(slots);
}

void snapshotSubscription(int index, Subscription* out) {
  *out = Subscription{};
  if (index < 0 || index >= kSubscriberSlots) return;
  const Subscription& u = subscriberTable[index];
  out->magic = ld(u.magic);
  out->clientPid = ld(u.clientPid);
  out->stream = ld(u.stream);
  out->started = ld(u.started);
  out->lostCount = ld(u.lostCount);
  out->capacity = ld(u.capacity);
  out->count = ld(u.count);
  out->streamGeneration = ld(u.streamGeneration);
  out->card = ld(u.card);
  out->port = ld(u.port);
  out->kind = ld(u.kind);
  out->recordSize = ld(u.recordSize);
  out->presenceOffset = ld(u.presenceOffset);
  out->filteredCount = ld(u.filteredCount);
  out->filterMode = ld(u.filterMode);
  out->filterCount = ld(u.filterCount);
  out->budgetNs = ld(u.budgetNs);
}

void failRingAllocations(int count) { ringAllocFailuresLeft.store(count, std::memory_order_relaxed); }

}  // namespace qiv
