// Each client's own view of a shared stream: start, stop and query it, and
// empty, measure and read its ring. A pass-through card skips all of this and
// goes straight to the device library.
//
// Invariant: startedCount of a stream equals the number of its subscriptions
// with started set. It changes only under the slot's control lock, together
// with the device start (on 0 to 1) and the device stop (on 1 to 0).

#include <cstdlib>
#include <new>

#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

namespace {

constexpr int kStartLockWaitMs = 1000;
constexpr int kRingLockWaitMs = 500;
// Tries of a read request's claim on its records; each failure means the
// client took records itself meanwhile.
constexpr int kTakeTries = 64;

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
  st(u.lostCount, 0u);
  st(u.filteredCount, uint64_t{0});
  emptyRing(u);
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
  emptyRing(u);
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
  Subscription& u = subscriberTable[k];
  // A client that maps its ring takes records without the server: the fill
  // is read from the ring itself.
  port::Handle ring = ringLockOf(static_cast<int>(ld(u.stream)));
  port::lockMutex(ring, port::kInfinite);
  const uint32_t count = ringUnread(u);
  const int32_t capacity = ld(u.capacity);
  port::unlockMutex(ring);
  putU16(outCount, static_cast<uint16_t>(count));
  putU16(outCapacity, static_cast<uint16_t>(capacity));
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
  ring::Taken taken;
  if (u.records != nullptr && recordSize > 0) {
    // Never more than the caller's area, never more than one ring record.
    const uint32_t n = recordSize < u.recordSize ? recordSize : u.recordSize;
    taken = ring::take(u.shared, ringView(u), u.writePos, outRecord, 1, n, kTakeTries);
    st(u.count, static_cast<int32_t>(taken.remaining), std::memory_order_relaxed);
    if (taken.count != 0) st(u.full, 0, std::memory_order_relaxed);
  }
  if (taken.count == 0 && info != nullptr && hasPresence(info, recordSize)) {
    // Empty: answer like the device's own read when it has nothing.
    setPresence(outRecord, info->presenceOffset, 0);
  }
  port::unlockMutex(ring);
  return RES_OK;
}

int32_t readRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                    uint8_t* out, uint32_t outLen, uint32_t maxRecords, RecordBatch* batch,
                    uint64_t* stamps) {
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
      if (stamps != nullptr) stamps[n] = port::monotonicNs();  // read here, now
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
  ring::Taken taken;
  if (u.records != nullptr) {
    taken = ring::take(u.shared, ringView(u), u.writePos, out, room, size, kTakeTries, stamps);
    st(u.count, static_cast<int32_t>(taken.remaining), std::memory_order_relaxed);
    if (taken.count != 0) st(u.full, 0, std::memory_order_relaxed);
  }
  if (taken.count == 0 && room > 0 && hasPresence(info, outLen)) {
    // Empty: the first record place answers like the one-record read.
    setPresence(out, info->presenceOffset, 0);
  }
  batch->count = taken.count;
  batch->remaining = taken.remaining;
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

// The ring as it is: capacity, fill, lostCount, wake fill and budget.
void answerRing(const Subscription& u, RingSize* out) {
  out->capacity = static_cast<uint32_t>(ld(u.capacity));
  out->count = static_cast<uint32_t>(ld(u.count));
  out->lostCount = ld(u.lostCount);
  out->wakeFill = ld(u.wakeFill);
  out->budgetUs = static_cast<uint32_t>(ld(u.budgetNs) / 1000);
}

// The slot of the client's subscription of one stream whose records the
// server keeps in a ring: -1, with *result the answer to give, when there is
// none (a pass-through card's device keeps its own queue; a kind without
// records; no such subscription).
int ringSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                     const StreamKindInfo** info, int32_t* result) {
  *result = RES_STREAM_STATE;
  if (isCardDirect(card)) {
    *result = RES_NOT_OPEN;
    return -1;
  }
  *info = streamKindInfo(kind);
  if (*info == nullptr || (*info)->recordSize == 0) return -1;
  return findSubscription(clientPid, card, port, kind);
}

// The most records one ring of this record size may hold.
uint32_t maxRingRecordsOf(uint32_t recordSize) {
  uint64_t maxRecords = kMaxRingBytes / recordSize;
  if (maxRecords > kMaxRingRecords) maxRecords = kMaxRingRecords;
  return static_cast<uint32_t>(maxRecords);
}

// Takes the ring lock of u, the client's subscription of generation `gen`,
// for one of its settings: RES_OK with the lock in *lock, held; else the
// answer to give, with the ring answered while it is still the client's,
// and no lock held.
int32_t lockOwnRing(Subscription& u, uint32_t clientPid, uint32_t gen, RingSize* out, port::Handle* lock) {
  *lock = ringLockOf(static_cast<int>(ld(u.stream)));
  if (!port::lockMutex(*lock, kRingLockWaitMs)) {
    answerRing(u, out);
    return RES_RING_BUSY;
  }
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(*lock);
    return RES_STREAM_STATE;
  }
  return RES_OK;
}

}  // namespace

int32_t setRingCapacity(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                        uint32_t capacity, RingSize* out) {
  *out = RingSize{};
  const StreamKindInfo* info = nullptr;
  int32_t refused = RES_STREAM_STATE;
  const int k = ringSubscription(clientPid, card, port, kind, &info, &refused);
  if (k < 0) return refused;
  Subscription& u = subscriberTable[k];
  const uint32_t size = info->recordSize;
  const uint32_t gen = ld(u.streamGeneration);
  const int32_t old = ld(u.capacity);  // written only by this client's session
  const uint64_t oldSized = sizedBytes(kind, old, size);

  // The bounds: one ring, the client's larger rings, all larger rings.
  const uint64_t maxRecords = maxRingRecordsOf(size);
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
  // A ring its client maps gets a new mapping: the client finds the old one
  // closed and asks for the new one. Only the client's own session maps it.
  const uint32_t layout = ld(u.mapping) != port::kNullHandle ? ld(u.mapVersion) : kRingInServer;
  RingMemory ring;
  const bool made = allocRing(want, size, info->presenceOffset, layout, clientPid, &ring);
  auto undo = [&] {
    if (raise != 0) sizedRingTotal.fetch_sub(raise, std::memory_order_acq_rel);
    freeRing(ring);
  };
  if (!made) {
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
  const RingMemory previous = moveRing(u, ring, want);
  int32_t r = answer(RES_OK);
  port::unlockMutex(lock);
  freeRing(previous);
  if (oldSized > newSized) sizedRingTotal.fetch_sub(oldSized - newSized, std::memory_order_acq_rel);
  return r;
}

uint64_t sizedRingBytes() { return sizedRingTotal.load(std::memory_order_acquire); }

int32_t setWakeFill(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, uint32_t fill,
                    RingSize* out) {
  *out = RingSize{};
  const StreamKindInfo* info = nullptr;
  int32_t refused = RES_STREAM_STATE;
  const int k = ringSubscription(clientPid, card, port, kind, &info, &refused);
  if (k < 0) return refused;
  Subscription& u = subscriberTable[k];
  out->maxCapacity = maxRingRecordsOf(info->recordSize);
  if (fill == 0) {
    answerRing(u, out);
    return RES_OK;
  }
  if (fill > kMaxRingRecords) {
    answerRing(u, out);
    return RES_RING_SIZE;
  }
  port::Handle lock;
  if (int32_t r = lockOwnRing(u, clientPid, ld(u.streamGeneration), out, &lock); r != RES_OK) return r;
  st(u.wakeFill, fill <= 1 ? 0u : fill);
  answerRing(u, out);
  port::unlockMutex(lock);
  return RES_OK;
}

int32_t setLatencyBudget(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, uint32_t budgetUs,
                         RingSize* out) {
  *out = RingSize{};
  const StreamKindInfo* info = nullptr;
  int32_t refused = RES_STREAM_STATE;
  const int k = ringSubscription(clientPid, card, port, kind, &info, &refused);
  if (k < 0) return refused;
  Subscription& u = subscriberTable[k];
  out->maxCapacity = maxRingRecordsOf(info->recordSize);
  if (budgetUs > kMaxBudgetUs || (budgetUs != 0 && !startBudgetTimer())) {
    answerRing(u, out);
    return RES_RING_SIZE;
  }
  port::Handle lock;
  if (int32_t r = lockOwnRing(u, clientPid, ld(u.streamGeneration), out, &lock); r != RES_OK) return r;
  st(u.budgetNs, uint64_t{budgetUs} * 1000);
  // What the ring holds now counts as woken for: the budget runs from the
  // next record on.
  u.wokenPos = u.writePos;
  st(u.deadline, 0);
  answerRing(u, out);
  port::unlockMutex(lock);
  return RES_OK;
}

int32_t setFilters(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, bool set, uint32_t mode,
                   const filter::Entry* entries, uint32_t count, FilterAnswer* out) {
  *out = FilterAnswer{};
  out->badEntry = ~0u;
  const StreamKindInfo* info = nullptr;
  int32_t refused = RES_STREAM_STATE;
  const int k = ringSubscription(clientPid, card, port, kind, &info, &refused);
  if (k < 0) return refused;
  Subscription& u = subscriberTable[k];
  const uint32_t gen = ld(u.streamGeneration);
  const int s = static_cast<int>(ld(u.stream));
  port::Handle lock = ringLockOf(s);
  // The whole list is checked before anything changes.
  int32_t r = RES_OK;
  if (set && mode != filter::kAccept && mode != filter::kReject) {
    out->badEntry = count;
    out->why = filter::kBadMode;
    r = RES_FILTER;
  } else if (set && count > filter::kMaxFilterEntries) {
    out->badEntry = count;
    out->why = filter::kBadCount;
    r = RES_FILTER;
  }
  for (uint32_t i = 0; set && r == RES_OK && i < count; ++i) {
    const filter::Check c = filter::checkFilterEntry(entries[i], info->recordSize);
    if (c != filter::kOk) {
      out->badEntry = i;
      out->why = c;
      r = RES_FILTER;
    }
  }
  // The new list is allocated before the ring lock is taken.
  FilterSet* next = nullptr;
  if (set && r == RES_OK && count != 0) {
    next = new (std::nothrow) FilterSet{};
    if (next == nullptr) {
      r = RES_RING_SIZE;
    } else {
      next->mode = mode;
      next->count = count;
      for (uint32_t i = 0; i < count; ++i) next->entries[i] = entries[i];
    }
  }
  // Every answer is read under the ring lock: another thread may free the
  // subscription (its card left the device) and its list with it.
  if (!port::lockMutex(lock, kRingLockWaitMs)) {
    delete next;
    return RES_RING_BUSY;
  }
  if (!stillSubscribed(u, clientPid, gen)) {
    port::unlockMutex(lock);
    delete next;
    return RES_STREAM_STATE;
  }
  FilterSet* previous = nullptr;
  if (set && r == RES_OK) {
    previous = u.filter;
    const uint8_t previousMode = u.filterMode;
    u.filter = next;
    st(u.filterMode, next != nullptr ? static_cast<uint8_t>(1 + mode) : uint8_t{0});
    if (!rebuildFilterIndex(s, gen)) {
      // No memory for the index: the list in force stays.
      u.filter = previous;
      st(u.filterMode, previousMode);
      previous = next;
      r = RES_RING_SIZE;
    }
    st(u.filterCount, static_cast<uint8_t>(u.filter != nullptr ? u.filter->count : 0));
  }
  const FilterSet* f = u.filter;
  out->mode = f != nullptr ? f->mode : filter::kAccept;
  out->entries = f != nullptr ? f->count : 0;
  out->filtered = ld(u.filteredCount);
  port::unlockMutex(lock);
  delete previous;
  return r;
}

int32_t mapRing(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, RingMap* out,
                uint32_t version) {
  *out = RingMap{};
  if (version != ring::kVersion && version != ring::kVersionStamped) return RES_STREAM_STATE;
  const StreamKindInfo* info = nullptr;
  int32_t refused = RES_STREAM_STATE;
  const int k = ringSubscription(clientPid, card, port, kind, &info, &refused);
  if (k < 0) return refused;
  Subscription& u = subscriberTable[k];
  const uint32_t gen = ld(u.streamGeneration);
  port::Handle lock = ringLockOf(static_cast<int>(ld(u.stream)));
  auto answer = [&] {
    out->capacity = static_cast<uint32_t>(u.capacity);
    out->recordSize = u.recordSize;
    out->bytes = static_cast<uint32_t>(ring::ringBytesOf(u.mapVersion, out->capacity, u.recordSize));
    out->epoch = u.mapEpoch;
    out->version = u.mapVersion;
    out->slotBytes = u.mapVersion == ring::kVersionStamped ? ring::slotBytesOf(u.recordSize) : 0;
    ringMappingName(clientPid, u.mapToken, out->name);
  };
  // Only the client's own session maps or sizes its rings, so the capacity
  // and layout read here are the ones the ring has under the lock. A ring
  // mapped in the other layout moves into a new mapping of this one.
  RingMemory mapped;
  const bool mapHere = ld(u.mapping) == port::kNullHandle || ld(u.mapVersion) != version;
  if (mapHere && !allocRing(ld(u.capacity), info->recordSize, info->presenceOffset, version, clientPid, &mapped))
    return RES_RING_SIZE;
  if (!port::lockMutex(lock, kRingLockWaitMs)) {
    freeRing(mapped);
    return RES_RING_BUSY;
  }
  if (!stillSubscribed(u, clientPid, gen) ||
      (mapped.header != nullptr && static_cast<uint32_t>(u.capacity) != mapped.header->capacity)) {
    port::unlockMutex(lock);
    freeRing(mapped);
    return RES_STREAM_STATE;
  }
  RingMemory previous;
  if (mapped.header != nullptr && (u.mapping == port::kNullHandle || u.mapVersion != version))
    previous = moveRing(u, mapped, u.capacity);
  else
    previous = mapped;  // mapped meanwhile (cannot happen: one session per client)
  answer();
  port::unlockMutex(lock);
  freeRing(previous);
  return RES_OK;
}

uint32_t lostRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind) {
  int k = findSubscription(clientPid, card, port, kind);
  return k < 0 ? 0 : ld(subscriberTable[k].lostCount);
}

}  // namespace qiv
