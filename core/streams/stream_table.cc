// The stream table: one slot per registered device stream, one thread per
// slot. A poll thread drains its device's records and fans each one out, with
// the time it was read (its stamp), to the rings of the stream's started
// subscriptions; the kind-17 thread passes each device signal on to the
// subscribers' own events.
//
// Invariants:
//   - A slot's structure (magic, card, port, kind) changes only under
//     streamMutex; its run state (liveGeneration, threadId, dataEvent,
//     startedCount) only under its control lock.
//   - A thread knows its stream by (index, generation). It acts on the slot
//     only while liveGeneration equals its generation, and at its end closes
//     only the event it was handed, never the slot's current one.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/devicelib/devicelib.h"
#include "core/families/record_reads.h"
#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

StreamSlot streamTable[kStreamSlots];
Subscription subscriberTable[kSubscriberSlots];
port::Mutex streamMutex;
port::Mutex subscriberMutex;
uint16_t cardDirect[kCardCount];

namespace {

port::Handle ringLocks[kStreamSlots];
port::Handle controlLocks[kStreamSlots];
port::Handle threadEndedEvent = port::kNullHandle;
std::atomic<int> liveThreads{0};
// Process-wide, so that a thread left over from before a streamsInit() never
// matches a stream registered after it.
std::atomic<uint32_t> lastGeneration{0};

uint32_t newGeneration() {
  uint32_t g;
  do {
    g = lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (g == 0);
  return g;
}

// What a thread owns: handed over by registerStream, freed by the thread.
// Its scratch (streamReadAhead slots in the rings' layout: each record with
// its stamp beside it, zero-filled so that the padding a ring receives is 0)
// follows the block in the same allocation.
struct ThreadStart {
  int stream;
  uint32_t generation;
  port::Handle dataEvent;
  uint16_t card;
  uint16_t port;
  const StreamKindInfo* info;
  size_t readAhead;
  uint8_t* scratch() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(ThreadStart) % alignof(uint64_t) == 0, "the slots follow the block");

ThreadStart* newThreadStart(uint32_t recordSize) {
  const size_t n = static_cast<size_t>(streamReadAhead(recordSize));
  const size_t bytes = static_cast<size_t>(ring::slotBytesOf(recordSize)) * n;
  void* p = ::operator new(sizeof(ThreadStart) + bytes, std::nothrow);
  if (p != nullptr) {
    std::memset(p, 0, sizeof(ThreadStart) + bytes);
    static_cast<ThreadStart*>(p)->readAhead = n;
  }
  return static_cast<ThreadStart*>(p);
}
void deleteThreadStart(ThreadStart* t) { ::operator delete(t, std::nothrow); }

// Take rule: the first slot whose magic is free or a hole; -1 when full.
int takeStreamSlot() {
  for (int i = 0; i < kStreamSlots; i++) {
    uint32_t m = ld(streamTable[i].magic);
    if (m == SLOT_FREE || m == SLOT_HOLE) return i;
  }
  return -1;
}

// Free rule plus the stop signal. Needs streamMutex. The thread wakes on the
// signal, sees liveGeneration cleared and ends.
void freeStreamSlotLocked(int i) REQUIRES(streamMutex) {
  StreamSlot& s = streamTable[i];
  bool nextFree = i + 1 >= kStreamSlots || ld(streamTable[i + 1].magic) == SLOT_FREE;
  port::lockMutex(controlLocks[i], port::kInfinite);
  st(s.magic, nextFree ? SLOT_FREE : SLOT_HOLE);
  st(s.liveGeneration, 0u);
  st(s.threadId, 0u);
  port::Handle ev = ld(s.dataEvent);
  // The thread closes its event only under this same lock, so it is open here.
  if (ev != port::kNullHandle) port::setEvent(ev);
  port::unlockMutex(controlLocks[i]);
}

// The thread records its id, but only while its stream is still the slot's:
// a stop that came first leaves threadId at 0.
void threadBegins(ThreadStart* t) {
  StreamSlot& s = streamTable[t->stream];
  port::lockMutex(controlLocks[t->stream], port::kInfinite);
  if (ld(s.liveGeneration) == t->generation) st(s.threadId, port::currentThreadId());
  port::unlockMutex(controlLocks[t->stream]);
}

// Closes what the thread was handed. The slot's dataEvent is cleared only when
// the slot still belongs to this thread's stream.
void threadEnds(ThreadStart* t) {
  StreamSlot& s = streamTable[t->stream];
  port::lockMutex(controlLocks[t->stream], port::kInfinite);
  if (ld(s.generation) == t->generation) {
    if (ld(s.dataEvent) == t->dataEvent) st(s.dataEvent, port::kNullHandle);
    if (ld(s.threadId) == port::currentThreadId()) st(s.threadId, 0u);
  }
  port::closeHandle(t->dataEvent);
  port::unlockMutex(controlLocks[t->stream]);
  deleteThreadStart(t);
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
  port::setEvent(threadEndedEvent);
}

// Records that could not be delivered because the ring lock stayed busy: they
// are counted as lost for every started subscription of the stream.
// subscriberMutex keeps the subscriptions from being freed or taken meanwhile;
// the rings themselves are not touched.
void countMissedRecords(int stream, uint32_t generation, uint32_t count) {
  subscriberMutex.lock();
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.stream) != static_cast<uint32_t>(stream) ||
        ld(u.streamGeneration) != generation || !ld(u.started))
      continue;
    addTo(u.lostCount, count);
  }
  subscriberMutex.unlock();
}

}  // namespace

namespace streams_internal {

port::Handle ringLockOf(int stream) { return ringLocks[stream]; }
port::Handle controlLockOf(int stream) { return controlLocks[stream]; }

int findStreamLocked(uint16_t card, uint16_t port, StreamKind kind) {
  for (int i = 0; i < kStreamSlots; i++) {
    const StreamSlot& s = streamTable[i];
    uint32_t m = ld(s.magic);
    if (m == SLOT_FREE) break;
    if (m == SLOT_USED && ld(s.card) == card && ld(s.port) == port && ld(s.kind) == kind) return i;
  }
  return -1;
}

int32_t registerStreamLocked(uint16_t card, uint16_t port, StreamKind kind) {
  const StreamKindInfo* info = streamKindInfo(kind);
  if (info == nullptr || info->registerOrd == 0) return kRegisterUnknownKind;
  int i = takeStreamSlot();
  if (i < 0) return kRegisterNoRoom;
  ThreadStart* t = newThreadStart(info->recordSize);
  if (t == nullptr) return kRegisterNoRoom;
  port::Handle ev = port::createEvent(nullptr);
  if (ev == port::kNullHandle) {
    deleteThreadStart(t);
    return kRegisterNoRoom;
  }
  uint32_t gen = newGeneration();
  StreamSlot& s = streamTable[i];
  port::lockMutex(controlLocks[i], port::kInfinite);
  st(s.card, card);
  st(s.port, port);
  st(s.kind, kind);
  st(s.subscriberCount, 0u);
  st(s.startedCount, 0u);
  st(s.recordSize, info->recordSize);
  st(s.ringLock, ringLocks[i]);
  st(s.dataEvent, port::kNullHandle);
  st(s.threadId, 0u);
  st(s.generation, gen);
  st(s.liveGeneration, gen);
  st(s.delivered, uint64_t{0});
  st(s.magic, SLOT_USED);
  port::unlockMutex(controlLocks[i]);

  int32_t r = kind == 17 ? device(info->registerOrd, card, ev)
                         : device(info->registerOrd, card, port, ev);
  if (r != 1) {
    // The device refused: the card's streams end, this slot among them.
    dropCardStreamsLocked(card);
    port::closeHandle(ev);
    deleteThreadStart(t);
    return r;
  }

  port::lockMutex(controlLocks[i], port::kInfinite);
  st(s.dataEvent, ev);
  port::unlockMutex(controlLocks[i]);
  t->stream = i;
  t->generation = gen;
  t->dataEvent = ev;
  t->card = card;
  t->port = port;
  t->info = info;
  liveThreads.fetch_add(1, std::memory_order_acq_rel);
  if (!port::startThread(kind == 17 ? eventForwardThread : streamPollThread,
                         reinterpret_cast<uintptr_t>(t))) {
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    freeStreamSlotLocked(i);
    port::lockMutex(controlLocks[i], port::kInfinite);
    st(s.dataEvent, port::kNullHandle);
    port::unlockMutex(controlLocks[i]);
    port::closeHandle(ev);
    deleteThreadStart(t);
    return kRegisterNoRoom;
  }
  return 1;
}

void endStreamLocked(int stream, uint32_t generation) {
  if (validStream(stream) && ld(streamTable[stream].magic) == SLOT_USED &&
      ld(streamTable[stream].generation) == generation)
    freeStreamSlotLocked(stream);
}

void dropCardStreamsLocked(uint16_t card) {
  for (int i = 0; i < kStreamSlots; i++) {
    uint32_t m = ld(streamTable[i].magic);
    if (m == SLOT_FREE) break;
    if (m == SLOT_USED && ld(streamTable[i].card) == card) freeStreamSlotLocked(i);
  }
}

}  // namespace streams_internal

int streamReadAhead(uint32_t recordSize) {
  // About 64 KiB of records, 1 to 64 of them (at most 64: the fan-out keeps
  // a group's filter answers as one 64-bit mask per subscription).
  if (recordSize == 0) return 1;
  uint32_t n = 65536 / recordSize;
  return n < 1 ? 1 : n > 64 ? 64 : static_cast<int>(n);
}

bool isCardDirect(uint16_t card) {
  return card < kCardCount && ld(cardDirect[card]) != 0;
}

void setCardDirect(uint16_t card, bool direct) {
  if (card < kCardCount) st(cardDirect[card], static_cast<uint16_t>(direct ? 1 : 0));
}

bool streamsInit() {
  streamMutex.make();
  subscriberMutex.make();
  if (!budgetTimerInit()) return false;
  if (threadEndedEvent == port::kNullHandle) threadEndedEvent = port::createEvent(nullptr);
  for (int i = 0; i < kStreamSlots; i++) {
    if (ringLocks[i] == port::kNullHandle) ringLocks[i] = port::createMutex();
    if (controlLocks[i] == port::kNullHandle) controlLocks[i] = port::createMutex();
    if (ringLocks[i] == port::kNullHandle || controlLocks[i] == port::kNullHandle) return false;
  }
  if (!streamMutex.valid() || !subscriberMutex.valid() ||
      threadEndedEvent == port::kNullHandle)
    return false;

  // A second call (tests) first lets go of whatever the last run left.
  releaseAllSubscriptions();
  streamMutex.lock();
  for (int i = 0; i < kStreamSlots; i++) {
    if (ld(streamTable[i].magic) == SLOT_USED) freeStreamSlotLocked(i);
    StreamSlot& s = streamTable[i];
    port::lockMutex(controlLocks[i], port::kInfinite);
    st(s.magic, SLOT_FREE);
    st(s.threadId, 0u);
    st(s.card, static_cast<uint16_t>(0));
    st(s.port, static_cast<uint16_t>(0));
    st(s.kind, 0u);
    st(s.subscriberCount, 0u);
    st(s.startedCount, 0u);
    st(s.recordSize, 0u);
    st(s.ringLock, port::kNullHandle);
    st(s.dataEvent, port::kNullHandle);
    st(s.generation, 0u);
    st(s.liveGeneration, 0u);
    port::unlockMutex(controlLocks[i]);
  }
  streamMutex.unlock();
  for (int c = 0; c < kCardCount; c++) setCardDirect(static_cast<uint16_t>(c), false);
  return true;
}

bool streamsShutdown(int timeoutMs) {
  if (!streamMutex.valid()) return true;
  releaseAllSubscriptions();
  streamMutex.lock();
  for (int i = 0; i < kStreamSlots; i++)
    if (ld(streamTable[i].magic) == SLOT_USED) freeStreamSlotLocked(i);
  streamMutex.unlock();
  stopBudgetTimer();
  if (!waitStreamThreadsEnded(timeoutMs)) return false;
  port::closeHandle(threadEndedEvent);
  threadEndedEvent = port::kNullHandle;
  return true;
}

int findStream(uint16_t card, uint16_t port, StreamKind kind) {
  streamMutex.lock();
  int i = findStreamLocked(card, port, kind);
  streamMutex.unlock();
  return i;
}

int32_t registerStream(uint16_t card, uint16_t port, StreamKind kind) {
  streamMutex.lock();
  int32_t r = registerStreamLocked(card, port, kind);
  streamMutex.unlock();
  return r;
}

void dropCardStreams(uint16_t card) {
  streamMutex.lock();
  dropCardStreamsLocked(card);
  streamMutex.unlock();
}

void releaseStream(int stream) {
  if (!validStream(stream)) return;
  streamMutex.lock();
  // Its caller saw no subscriber left; another client may have subscribed
  // since (subscriptions are made under streamMutex): then the stream stays.
  if (ld(streamTable[stream].magic) == SLOT_USED && ld(streamTable[stream].subscriberCount) == 0)
    freeStreamSlotLocked(stream);
  streamMutex.unlock();
}

uint32_t streamSubscriberCount(int stream) {
  return validStream(stream) ? ld(streamTable[stream].subscriberCount) : 0;
}

void snapshotStreamSlot(int stream, StreamSlot* out) {
  *out = StreamSlot{};
  if (!validStream(stream)) return;
  const StreamSlot& s = streamTable[stream];
  out->magic = ld(s.magic);
  out->threadId = ld(s.threadId);
  out->card = ld(s.card);
  out->port = ld(s.port);
  out->kind = ld(s.kind);
  out->subscriberCount = ld(s.subscriberCount);
  out->startedCount = ld(s.startedCount);
  out->recordSize = ld(s.recordSize);
  out->ringLock = ld(s.ringLock);
  out->dataEvent = ld(s.dataEvent);
  out->generation = ld(s.generation);
  out->liveGeneration = ld(s.liveGeneration);
  out->delivered = ld(s.delivered);
}

int streamThreadCount() { return liveThreads.load(std::memory_order_acquire); }

bool waitStreamThreadsAtMost(int count, int timeoutMs) {
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (liveThreads.load(std::memory_order_acquire) <= count) return true;
    uint64_t now = port::monotonicMs();
    if (now >= deadline) return false;
    port::waitEvent(threadEndedEvent, static_cast<int>(deadline - now));
  }
}

// ---- Thread routines -------------------------------------------------------

void eventForwardThread(uintptr_t arg) {
  ThreadStart* t = reinterpret_cast<ThreadStart*>(arg);
  threadBegins(t);
  const uint32_t stream = static_cast<uint32_t>(t->stream);
  port::Handle lock = ringLocks[t->stream];
  for (;;) {
    if (port::waitEvent(t->dataEvent, port::kInfinite) == port::kWaitFailed) break;
    if (!streamLive(t->stream, t->generation)) break;
    // The ring lock keeps setSubscriberEvent and the unsubscribe operations
    // from closing an event while it is being signalled.
    port::lockMutex(lock, port::kInfinite);
    for (int k = 0; k < kSubscriberSlots; k++) {
      Subscription& u = subscriberTable[k];
      uint32_t m = ld(u.magic);
      if (m == SLOT_FREE) break;
      if (m != SLOT_USED || ld(u.stream) != stream || ld(u.streamGeneration) != t->generation)
        continue;
      port::Handle ev = ld(u.clientEvent, std::memory_order_relaxed);
      if (ev != port::kNullHandle) port::setEvent(ev);
    }
    port::unlockMutex(lock);
  }
  threadEnds(t);
}

// After each signal the thread reads until the device has nothing more. It
// reads up to streamReadAhead records, stamping each one as its read
// returns, then hands them out under one hold of the ring lock, and goes on
// reading while the device still had records.
void streamPollThread(uintptr_t arg) {
  ThreadStart* t = reinterpret_cast<ThreadStart*>(arg);
  threadBegins(t);
  const StreamKindInfo* info = t->info;
  const uint32_t size = info->recordSize;
  const int readAhead = streamReadAhead(size);
  const bool readable = info->readOrd != 0 && hasPresence(info, size);
  uint8_t* slots = t->scratch();
  const uint32_t slotBytes = ring::slotBytesOf(size);
  const uint32_t stampAt = ring::stampAtOf(size);
  port::Handle lock = ringLocks[t->stream];
  bool pending = false;  // the last read held a record: read again at once
  for (;;) {
    if (!pending && port::waitEvent(t->dataEvent, port::kInfinite) == port::kWaitFailed) break;
    if (!streamLive(t->stream, t->generation)) break;
    pending = false;
    int n = 0;
    while (readable && n < readAhead) {
      uint8_t* record = slots + static_cast<size_t>(n) * slotBytes;
      int32_t r = device(info->readOrd, t->card, t->port, addr(record));
      if (r != 1) setPresence(record, info->presenceOffset, 0);
      pending = presenceOf(record, info->presenceOffset) != 0;
      if (!pending) break;
      // Each record's own time: the records of a group may have been read
      // far apart (a device that fills its queue as it is read).
      const uint64_t stamp = port::monotonicNs();
      std::memcpy(record + stampAt, &stamp, sizeof stamp);
      n++;
    }
    if (n == 0) continue;
    if (port::lockMutex(lock, 1000)) {
      fanOutSlots(t->stream, t->generation, slots, n);
      port::unlockMutex(lock);
    } else {
      countMissedRecords(t->stream, t->generation, static_cast<uint32_t>(n));
    }
  }
  threadEnds(t);
}

}  // namespace qiv
