// Each client's own view of a shared stream: start, stop and query it, and
// empty, measure and read its ring. A pass-through card skips all of this and
// goes straight to the device library.
//
// Invariant: startedCount of a stream equals the number of its subscriptions
// with started set. It changes only under the slot's control lock, together
// with the device start (on 0 to 1) and the device stop (on 1 to 0).

#include <cstdlib>

#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

namespace {

constexpr int kStartLockWaitMs = 1000;
constexpr int kRingLockWaitMs = 500;

void putU16(uint8_t* out, uint16_t v) { std::memcpy(out, &v, 2); }

// The kind's pass-through call, or RES_NOT_OPEN when the kind has none.
int32_t directCall(uint16_t ordinal, uint16_t card, uint16_t port) {
  return ordinal == 0 ? RES_NOT_OPEN : device(ordinal, card, port);
}

}  // namespace

int32_t startStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  const StreamKindInfo* info = streamKindInfo(kind);
  if (isCardDirect(card)) return directCall(info ? info->startOrd : 0, card, port);
  if (findStream(card, port, kind) < 0) return RES_NOT_OPEN;
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0 || info == nullptr) return RES_NOT_OPEN;
  Subscription& u = subscriberTable[k];
  if (ld(u.started)) return RES_STREAM_STATE;
  const int s = static_cast<int>(ld(u.stream));
  const uint32_t gen = ld(u.streamGeneration);
  StreamSlot& slot = streamTable[s];
  // A subscription whose stream has ended keeps its records for reading.
  if (ld(slot.liveGeneration) != gen) return RES_NOT_OPEN;

  // The ring starts empty; without the lock it is left alone.
  port::Handle ring = ringLockOf(s);
  if (!port::lockMutex(ring, kStartLockWaitMs)) return RES_RING_BUSY;
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(ring);
    return RES_NOT_OPEN;
  }
  u.full = 0;
  u.writeIndex = 0;
  u.readIndex = 0;
  st(u.count, 0, std::memory_order_relaxed);
  st(u.lostCount, 0u);
  st(u.started, static_cast<uint8_t>(1));
  port::unlockMutex(ring);

  port::Handle control = controlLockOf(s);
  port::lockMutex(control, port::kInfinite);
  if (ld(slot.liveGeneration) != gen) {
    // The stream ended meanwhile: nothing to start.
    port::unlockMutex(control);
    port::lockMutex(ring, port::kInfinite);
    if (stillSubscribed(u, clientPid, gen)) st(u.started, static_cast<uint8_t>(0));
    port::unlockMutex(ring);
    return RES_NOT_OPEN;
  }
  int32_t r = RES_OK;
  uint32_t c = ld(slot.startedCount);
  if (c == 0) {
    // First starter: register the stream's own event again, then start the
    // device stream. The thread closes dataEvent only under this lock, after
    // the stream ended, so it is open here.
    port::Handle ev = ld(slot.dataEvent);
    if (kind == 17)
      device(info->registerOrd, card, ev);
    else
      device(info->registerOrd, card, port, ev);
    r = directCall(info->startOrd, card, port);
  }
  st(slot.startedCount, c + 1);
  port::unlockMutex(control);
  return r;
}

int32_t stopStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  const StreamKindInfo* info = streamKindInfo(kind);
  if (isCardDirect(card)) return directCall(info ? info->stopOrd : 0, card, port);
  if (findStream(card, port, kind) < 0) return RES_NOT_OPEN;
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0 || info == nullptr) return RES_NOT_OPEN;
  Subscription& u = subscriberTable[k];
  if (!ld(u.started)) return RES_STREAM_STATE;
  const int s = static_cast<int>(ld(u.stream));
  const uint32_t gen = ld(u.streamGeneration);
  StreamSlot& slot = streamTable[s];

  // Under the ring lock, so that no record lands in the ring once stop
  // returned. The ring keeps what it holds.
  port::Handle ring = ringLockOf(s);
  port::lockMutex(ring, port::kInfinite);
  bool mine = stillSubscribed(u, clientPid, gen);
  if (mine) st(u.started, static_cast<uint8_t>(0));
  port::unlockMutex(ring);
  if (!mine) return RES_NOT_OPEN;  // freed meanwhile, its start given back

  int32_t r = RES_OK;
  port::Handle control = controlLockOf(s);
  port::lockMutex(control, port::kInfinite);
  uint32_t c = ld(slot.startedCount);
  if (ld(slot.generation) == gen && c > 0) {
    st(slot.startedCount, c - 1);
    if (c == 1 && ld(slot.liveGeneration) == gen) r = directCall(info->stopOrd, card, port);
  }
  port::unlockMutex(control);
  return r;
}

int32_t queryStreamState(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                         uint8_t* outState) {
  const StreamKindInfo* info = streamKindInfo(kind);
  uint16_t queryOrd = info ? info->queryOrd : 0;
  if (isCardDirect(card))
    return queryOrd == 0 ? RES_NOT_OPEN : device(queryOrd, card, port, addr(outState));
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0 || !ld(subscriberTable[k].started)) {
    putU16(outState, 0);
    return RES_OK;
  }
  return queryOrd == 0 ? RES_NOT_OPEN : device(queryOrd, card, port, addr(outState));
}

int32_t clearRing(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  if (isCardDirect(card)) return RES_OK;
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  Subscription& u = subscriberTable[k];
  const uint32_t gen = ld(u.streamGeneration);
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(ring, kRingLockWaitMs)) return RES_RING_BUSY;
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(ring);
    return RES_STREAM_STATE;
  }
  u.full = 0;
  u.writeIndex = 0;
  u.readIndex = 0;
  st(u.count, 0, std::memory_order_relaxed);
  port::unlockMutex(ring);
  return RES_OK;
}

int32_t ringFill(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                 uint8_t* outCount, uint8_t* outCapacity) {
  if (isCardDirect(card)) {
    putU16(outCount, 0);
    putU16(outCapacity, static_cast<uint16_t>(kCardRingCapacity));
    return RES_OK;
  }
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  const Subscription& u = subscriberTable[k];
  putU16(outCount, static_cast<uint16_t>(ld(u.count)));
  putU16(outCapacity, static_cast<uint16_t>(ld(u.capacity)));
  return RES_OK;
}

int32_t readRecord(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                   uint8_t* outRecord, uint32_t recordSize) {
  const StreamKindInfo* info = streamKindInfo(kind);
  if (isCardDirect(card)) {
    if (info == nullptr || info->readOrd == 0) return RES_NOT_OPEN;
    return device(info->readOrd, card, port, addr(outRecord));
  }
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  Subscription& u = subscriberTable[k];
  const uint32_t gen = ld(u.streamGeneration);
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(ring, kRingLockWaitMs)) return RES_RING_BUSY;
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(ring);
    return RES_STREAM_STATE;
  }
  if (u.count > 0 && u.records != nullptr) {
    // Never more than the caller's area, never more than one ring record.
    uint32_t n = recordSize < u.recordSize ? recordSize : u.recordSize;
    std::memcpy(outRecord, u.records + static_cast<size_t>(u.readIndex) * u.recordSize, n);
    int32_t r = u.readIndex + 1;
    u.readIndex = r == u.capacity ? 0 : r;
    st(u.count, u.count - 1, std::memory_order_relaxed);
    u.full = 0;
  } else if (info != nullptr && hasPresence(info, recordSize)) {
    // Empty: answer like the device's own read when it has nothing.
    setPresence(outRecord, info->presenceOffset, 0);
  }
  port::unlockMutex(ring);
  return RES_OK;
}

int32_t readRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                    uint8_t* out, uint32_t outLen, uint32_t maxRecords, RecordBatch* batch) {
  *batch = RecordBatch{};
  const StreamKindInfo* info = streamKindInfo(kind);
  const bool direct = isCardDirect(card);
  if (info == nullptr || info->recordSize == 0)
    return direct ? RES_NOT_OPEN : RES_STREAM_STATE;  // no records, no ring
  const uint32_t size = info->recordSize;
  batch->recordSize = size;
  uint32_t room = outLen / size;
  if (maxRecords != 0 && maxRecords < room) room = maxRecords;

  if (direct) {
    if (info->readOrd == 0) return RES_NOT_OPEN;
    for (uint32_t n = 0; n < room; n++) {
      uint8_t* record = out + static_cast<size_t>(n) * size;
      int32_t r = device(info->readOrd, card, port, addr(record));
      if (r != RES_OK) return r;
      if (presenceOf(record, info->presenceOffset) == 0) return RES_OK;
      batch->count = n + 1;
    }
    batch->remaining = room != 0 ? 1 : 0;
    return RES_OK;
  }

  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  Subscription& u = subscriberTable[k];
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(ring, kRingLockWaitMs)) return RES_RING_BUSY;
  const int32_t have = u.records != nullptr ? u.count : 0;
  uint32_t n = static_cast<uint32_t>(have) < room ? static_cast<uint32_t>(have) : room;
  if (n > 0) {
    // At most two pieces: up to the ring's end, then from its start.
    const uint32_t capacity = static_cast<uint32_t>(u.capacity);
    const uint32_t r = static_cast<uint32_t>(u.readIndex);
    const uint32_t first = n < capacity - r ? n : capacity - r;
    std::memcpy(out, u.records + static_cast<size_t>(r) * size, static_cast<size_t>(first) * size);
    if (n > first)
      std::memcpy(out + static_cast<size_t>(first) * size, u.records,
                  static_cast<size_t>(n - first) * size);
    u.readIndex = static_cast<int32_t>((r + n) % capacity);
    st(u.count, have - static_cast<int32_t>(n), std::memory_order_relaxed);
    u.full = 0;
  } else if (room > 0 && hasPresence(info, outLen)) {
    // Empty: the first record place answers like the one-record read.
    setPresence(out, info->presenceOffset, 0);
  }
  batch->count = n;
  batch->remaining = static_cast<uint32_t>(have) - n;
  batch->lostCount = ld(u.lostCount);
  port::unlockMutex(ring);
  return RES_OK;
}

namespace {

// Bytes the client's other subscriptions hold in larger rings. Only the
// client's own session makes, sizes and frees its subscriptions (others only
// free them), so a walk without a lock sees no more than what is there.
uint64_t clientSizedBytes(uint32_t clientPid, int except) {
  uint64_t sum = 0;
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (k == except || m != SLOT_USED || ld(u.clientPid) != clientPid) continue;
    sum += sizedBytes(ld(u.kind), ld(u.capacity), ld(u.recordSize));
  }
  return sum;
}

// Raises the server-wide total by `bytes` unless that passes kServerRingBytes.
bool reserveSizedBytes(uint64_t bytes) {
  uint64_t now = sizedRingTotal.load(std::memory_order_acquire);
  do {
    if (now + bytes > kServerRingBytes) return false;
  } while (!sizedRingTotal.compare_exchange_weak(now, now + bytes, std::memory_order_acq_rel));
  return true;
}

// The ring as it is: capacity, fill, lostCount and wake fill.
void answerRing(const Subscription& u, RingSize* out) {
  out->capacity = static_cast<uint32_t>(ld(u.capacity));
  out->count = static_cast<uint32_t>(ld(u.count));
  out->lostCount = ld(u.lostCount);
  out->wakeFill = ld(u.wakeFill);
}

}  // namespace

int32_t setRingCapacity(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                        uint32_t capacity, RingSize* out) {
  *out = RingSize{};
  if (isCardDirect(card)) return RES_NOT_OPEN;  // the device keeps its own queue
  const StreamKindInfo* info = streamKindInfo(kind);
  if (info == nullptr || info->recordSize == 0) return RES_STREAM_STATE;
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  Subscription& u = subscriberTable[k];
  const uint32_t size = info->recordSize;
  const uint32_t gen = ld(u.streamGeneration);
  const int32_t old = ld(u.capacity);  // written only by this client's session
  const uint64_t oldSized = sizedBytes(kind, old, size);

  // The bounds: one ring, the client's larger rings, all larger rings.
  uint64_t maxRecords = kMaxRingBytes / size;
  if (maxRecords > kMaxRingRecords) maxRecords = kMaxRingRecords;
  const uint64_t clientOther = clientSizedBytes(clientPid, k);
  const uint64_t total = sizedRingTotal.load(std::memory_order_acquire);
  const uint64_t serverOther = total > oldSized ? total - oldSized : 0;  // freed meanwhile: 0
  uint64_t room = clientOther < kClientRingBytes ? kClientRingBytes - clientOther : 0;
  uint64_t serverRoom = serverOther < kServerRingBytes ? kServerRingBytes - serverOther : 0;
  if (serverRoom < room) room = serverRoom;
  uint64_t available = room / size;
  if (available > maxRecords) available = maxRecords;
  if (available < static_cast<uint64_t>(madeCapacity(kind)))
    available = static_cast<uint64_t>(madeCapacity(kind));  // those cost nothing
  out->maxCapacity = static_cast<uint32_t>(maxRecords);
  out->available = static_cast<uint32_t>(available);

  auto answer = [&](int32_t r) {
    answerRing(u, out);
    return r;
  };
  if (capacity == 0 || capacity == static_cast<uint32_t>(old)) return answer(RES_OK);
  if (capacity > available) return answer(RES_RING_SIZE);

  // Memory first, outside the ring lock: the budget, then the ring.
  const int32_t want = static_cast<int32_t>(capacity);
  const uint64_t newSized = sizedBytes(kind, want, size);
  const uint64_t raise = newSized > oldSized ? newSized - oldSized : 0;
  if (raise != 0 && !reserveSizedBytes(raise)) return answer(RES_RING_SIZE);
  uint8_t* ring = allocRing(want, size);
  auto undo = [&] {
    if (raise != 0) sizedRingTotal.fetch_sub(raise, std::memory_order_acq_rel);
    std::free(ring);
  };
  if (ring == nullptr) {
    undo();
    return answer(RES_RING_SIZE);
  }
  port::Handle lock = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(lock, kRingLockWaitMs)) {
    undo();
    return answer(RES_RING_BUSY);
  }
  if (!stillSubscribed(u, clientPid, gen)) {  // freed meanwhile (its card left the device)
    port::unlockMutex(lock);
    undo();
    return RES_STREAM_STATE;
  }
  // The unread records move in ring order to the start of the new ring; what
  // does not fit is the newest, dropped as a full ring drops it.
  const int32_t have = u.count;
  const int32_t keep = have < want ? have : want;
  if (keep > 0) {
    const int32_t r = u.readIndex;
    const int32_t first = keep < old - r ? keep : old - r;
    std::memcpy(ring, u.records + static_cast<size_t>(r) * size, static_cast<size_t>(first) * size);
    if (keep > first)
      std::memcpy(ring + static_cast<size_t>(first) * size, u.records,
                  static_cast<size_t>(keep - first) * size);
  }
  if (have > keep) {
    setPresence(ring, u.presenceOffset, presenceOf(ring, u.presenceOffset) | OVERFLOW_MARK);
    addTo(u.lostCount, static_cast<uint32_t>(have - keep));
  }
  uint8_t* previous = u.records;
  u.records = ring;
  u.readIndex = 0;
  u.writeIndex = keep == want ? 0 : keep;
  u.full = keep == want ? 1 : 0;
  st(u.count, keep, std::memory_order_relaxed);
  st(u.capacity, want);
  int32_t r = answer(RES_OK);
  port::unlockMutex(lock);
  std::free(previous);
  if (oldSized > newSized) sizedRingTotal.fetch_sub(oldSized - newSized, std::memory_order_acq_rel);
  return r;
}

uint64_t sizedRingBytes() { return sizedRingTotal.load(std::memory_order_acquire); }

int32_t setWakeFill(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, uint32_t fill,
                    RingSize* out) {
  *out = RingSize{};
  if (isCardDirect(card)) return RES_NOT_OPEN;
  const StreamKindInfo* info = streamKindInfo(kind);
  if (info == nullptr || info->recordSize == 0) return RES_STREAM_STATE;
  int k = findSubscription(clientPid, card, port, kind);
  if (k < 0) return RES_STREAM_STATE;
  Subscription& u = subscriberTable[k];
  uint64_t maxRecords = kMaxRingBytes / info->recordSize;
  if (maxRecords > kMaxRingRecords) maxRecords = kMaxRingRecords;
  out->maxCapacity = static_cast<uint32_t>(maxRecords);
  if (fill == 0) {
    answerRing(u, out);
    return RES_OK;
  }
  if (fill > kMaxRingRecords) {
    answerRing(u, out);
    return RES_RING_SIZE;
  }
  const uint32_t gen = ld(u.streamGeneration);
  port::Handle lock = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(lock, kRingLockWaitMs)) {
    answerRing(u, out);
    return RES_RING_BUSY;
  }
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(lock);
    return RES_STREAM_STATE;
  }
  st(u.wakeFill, fill <= 1 ? 0u : fill);
  answerRing(u, out);
  port::unlockMutex(lock);
  return RES_OK;
}

uint32_t lostRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  int k = findSubscription(clientPid, card, port, kind);
  return k < 0 ? 0 : ld(subscriberTable[k].lostCount);
}

}  // namespace qiv
