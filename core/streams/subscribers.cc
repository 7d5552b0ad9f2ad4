// The subscriber table: one subscription per (client, stream), each with its
// own ring of records. The stream's thread stores every record into the ring of
// each started subscription; a full ring keeps its oldest records, drops the
// new one, marks the oldest unread record and counts the loss.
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
//     last subscription of that client holding it lets go of it.

#include <atomic>
#include <cstdlib>

#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

namespace {

std::atomic<int> ringAllocFailures{0};

uint8_t* allocRing(int32_t capacity, uint32_t recordSize) {
  int n = ringAllocFailures.load(std::memory_order_relaxed);
  while (n > 0) {
    if (ringAllocFailures.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  return static_cast<uint8_t*>(
      std::calloc(static_cast<size_t>(capacity), static_cast<size_t>(recordSize)));
}

// Take rule from `from` upward; -1 when no slot is free. Needs subscriberMutex.
int takeSubscriptionSlot(int from) {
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
int makeSubscriptionLocked(uint32_t clientPid, int s, int32_t capacity, int from) {
  StreamSlot& slot = streamTable[s];
  StreamKind kind = ld(slot.kind);
  const StreamKindInfo* info = streamKindInfo(kind);
  if (info == nullptr) return -1;
  int k = takeSubscriptionSlot(from);
  if (k < 0) return -1;
  uint8_t* ring = nullptr;
  if (kind == 17) {
    capacity = 0;
  } else {
    ring = allocRing(capacity, info->recordSize);
    if (ring == nullptr) return -1;
  }
  Subscription& u = subscriberTable[k];
  // The slot is free, so no stream thread looks past its magic yet.
  st(u.clientPid, clientPid);
  u.clientEvent = port::kNullHandle;
  st(u.stream, static_cast<uint32_t>(s));
  st(u.started, static_cast<uint8_t>(0));
  u.full = 0;
  st(u.lostCount, 0u);
  st(u.capacity, capacity);
  st(u.count, 0);
  u.writeIndex = 0;
  u.readIndex = 0;
  u.records = ring;
  st(u.streamGeneration, ld(slot.generation));
  st(u.card, ld(slot.card));
  st(u.port, ld(slot.port));
  st(u.kind, kind);
  st(u.recordSize, info->recordSize);
  st(u.presenceOffset, info->presenceOffset);
  addTo(slot.subscriberCount, 1u);
  st(u.magic, SLOT_USED);
  return k;
}

// Zero-fill, then the free rule. Needs subscriberMutex and the ring lock of
// the subscription's stream.
void clearSubscriptionLocked(int k) {
  Subscription& u = subscriberTable[k];
  bool nextFree = k + 1 >= kSubscriberSlots || ld(subscriberTable[k + 1].magic) == SLOT_FREE;
  st(u.magic, nextFree ? SLOT_FREE : SLOT_HOLE);
  st(u.clientPid, 0u);
  u.clientEvent = port::kNullHandle;
  st(u.stream, 0u);
  st(u.started, static_cast<uint8_t>(0));
  u.full = 0;
  st(u.lostCount, 0u);
  st(u.capacity, 0);
  st(u.count, 0);
  u.writeIndex = 0;
  u.readIndex = 0;
  u.records = nullptr;
  st(u.streamGeneration, 0u);
  st(u.card, static_cast<uint16_t>(0));
  st(u.port, static_cast<uint16_t>(0));
  st(u.kind, 0u);
  st(u.recordSize, 0u);
  st(u.presenceOffset, 0u);
}

// True when another subscription of the client still holds `ev`.
bool eventHeldElsewhere(uint32_t clientPid, port::Handle ev, int except) {
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (k == except || m != SLOT_USED || ld(u.clientPid) != clientPid) continue;
    if (u.clientEvent == ev) return true;
  }
  return false;
}

// Frees subscription k. Needs subscriberMutex (and no ring lock). A started
// subscription of a stream still in its slot gives back its start, without
// stopping the device stream. subscriberCount is lowered when asked.
void releaseSubscriptionLocked(int k, bool lowerSubscriberCount) {
  Subscription& u = subscriberTable[k];
  uint32_t pid = ld(u.clientPid);
  int s = static_cast<int>(ld(u.stream));
  uint32_t gen = ld(u.streamGeneration);
  StreamSlot& slot = streamTable[s];
  port::Handle ring = ringLockOf(s);

  port::lockMutex(ring, port::kInfinite);
  bool wasStarted = u.started != 0;
  st(u.started, static_cast<uint8_t>(0));
  port::Handle ev = u.clientEvent;
  uint8_t* records = u.records;
  clearSubscriptionLocked(k);
  port::unlockMutex(ring);

  if (ld(slot.generation) == gen) {
    if (wasStarted) {
      port::lockMutex(controlLockOf(s), port::kInfinite);
      uint32_t c = ld(slot.startedCount);
      if (ld(slot.generation) == gen && c > 0) st(slot.startedCount, c - 1);
      port::unlockMutex(controlLockOf(s));
    }
    if (lowerSubscriberCount) {
      uint32_t c = ld(slot.subscriberCount);
      while (c > 0 && !std::atomic_ref<uint32_t>(slot.subscriberCount).compare_exchange_weak(c, c - 1)) {
      }
    }
  }
  if (ev != port::kNullHandle && !eventHeldElsewhere(pid, ev, -1)) port::closeHandle(ev);
  std::free(records);
}

bool matches(const Subscription& u, uint32_t clientPid, uint16_t card, uint16_t port,
             StreamKind kind) {
  return ld(u.clientPid) == clientPid && ld(u.card) == card && ld(u.port) == port &&
         ld(u.kind) == kind;
}

}  // namespace

namespace streams_internal {

void subscribeStreamLocked(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  int s = findStreamLocked(card, port, kind);
  if (s < 0) return;
  port::lockMutex(subscriberMutex, port::kInfinite);
  makeSubscriptionLocked(clientPid, s, kStreamRingCapacity, 0);
  port::unlockMutex(subscriberMutex);
}

void releaseAllSubscriptions() {
  if (subscriberMutex == port::kNullHandle) return;
  port::lockMutex(subscriberMutex, port::kInfinite);
  for (int k = 0; k < kSubscriberSlots; k++) {
    uint32_t m = ld(subscriberTable[k].magic);
    if (m == SLOT_FREE) break;
    if (m == SLOT_USED) releaseSubscriptionLocked(k, true);
  }
  port::unlockMutex(subscriberMutex);
}

}  // namespace streams_internal

void subscribeCard(uint32_t clientPid, uint16_t card) {
  port::lockMutex(streamMutex, port::kInfinite);
  port::lockMutex(subscriberMutex, port::kInfinite);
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
  port::unlockMutex(subscriberMutex);
  port::unlockMutex(streamMutex);
}

void subscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  port::lockMutex(streamMutex, port::kInfinite);
  subscribeStreamLocked(clientPid, card, port, kind);
  port::unlockMutex(streamMutex);
}

void ensureSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  // Look-up and registration under one hold of streamMutex: two clients that
  // ask for the same new stream at once get one stream and a subscription each.
  port::lockMutex(streamMutex, port::kInfinite);
  int s = findStreamLocked(card, port, kind);
  if (s < 0) {
    registerStreamLocked(card, port, kind);
    subscribeStreamLocked(clientPid, card, port, kind);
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
  port::unlockMutex(streamMutex);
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
  if (isCardDirect(card)) {
    const StreamKindInfo* info = streamKindInfo(kind);
    if (info == nullptr || info->registerOrd == 0) return RES_NOT_OPEN;
    if (!port::isGivenEvent(event, clientPid)) return RES_NOT_OPEN;
    return kind == 17 ? device(info->registerOrd, card, event)
                      : device(info->registerOrd, card, port, event);
  }
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_NOT_OPEN;
  if (!port::isGivenEvent(event, clientPid)) return RES_NOT_OPEN;
  Subscription& u = subscriberTable[k];
  port::Handle previous = u.clientEvent;  // only this client's thread writes it
  if (previous == event) return RES_OK;
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  port::lockMutex(ring, port::kInfinite);
  u.clientEvent = event;
  port::unlockMutex(ring);
  if (previous != port::kNullHandle && !eventHeldElsewhere(clientPid, previous, -1))
    port::closeHandle(previous);
  return RES_OK;
}

void unsubscribeCard(uint32_t clientPid, uint16_t card) {
  port::lockMutex(subscriberMutex, port::kInfinite);
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.clientPid) != clientPid || ld(u.card) != card) continue;
    releaseSubscriptionLocked(k, false);
  }
  port::unlockMutex(subscriberMutex);
}

void unsubscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  port::lockMutex(subscriberMutex, port::kInfinite);
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || !matches(u, clientPid, card, port, kind)) continue;
    releaseSubscriptionLocked(k, true);
  }
  port::unlockMutex(subscriberMutex);
}

void fanOutRecords(int stream, uint32_t generation, const uint8_t* records, int n) {
  const uint32_t index = static_cast<uint32_t>(stream);
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.stream) != index || ld(u.streamGeneration) != generation) continue;
    // From here on the subscription is this stream's, and its ring fields are
    // guarded by the ring lock that the caller holds.
    if (!u.started || u.records == nullptr) continue;
    const uint32_t size = u.recordSize;
    const int32_t capacity = u.capacity;
    int32_t w = u.writeIndex, c = u.count;
    uint32_t lost = 0;
    for (int i = 0; i < n; i++) {
      uint8_t* slot = u.records + static_cast<size_t>(w) * size;
      if (c == capacity) {
        // Full: keep the oldest records; mark the oldest unread one (at the
        // write position) and count the loss.
        setPresence(slot, u.presenceOffset, presenceOf(slot, u.presenceOffset) | OVERFLOW_MARK);
        lost++;
      } else {
        std::memcpy(slot, records + static_cast<size_t>(i) * size, size);
        if (++w == capacity) w = 0;
        c++;
      }
    }
    u.writeIndex = w;
    st(u.count, c, std::memory_order_relaxed);
    u.full = c == capacity ? 1 : 0;
    if (lost != 0) addTo(u.lostCount, lost);
    // One signal for the group: the client's event is an auto-reset event, so
    // a signal per record would wake it no more often.
    if (u.clientEvent != port::kNullHandle) port::setEvent(u.clientEvent);
  }
}

void snapshotSubscription(int index, Subscription* out) {
  *out = Subscription{};
  if (index < 0 || index >= kSubscriberSlots) return;
  const Subscription& u = subscriberTable[index];
  out->magic = ld(u.magic);
  out->clientPid = ld(u.clientPid);
  out->stream = ld(u.stream);
  out->lostCount = ld(u.lostCount);
  out->capacity = ld(u.capacity);
  out->count = ld(u.count);
  out->streamGeneration = ld(u.streamGeneration);
  out->card = ld(u.card);
  out->port = ld(u.port);
  out->kind = ld(u.kind);
  out->recordSize = ld(u.recordSize);
  out->presenceOffset = ld(u.presenceOffset);
}

void failRingAllocations(int count) { ringAllocFailures.store(count, std::memory_order_relaxed); }

}  // namespace qiv
