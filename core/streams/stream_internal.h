// Shared by the stream sources only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/streams/record_filter.h"
#include "core/streams/stream_tables.h"

namespace qiv::streams_internal {

// Whole-field loads and stores for fields that another thread reads or writes
// without holding the same lock.
template <typename T>
inline T ld(const T& v, std::memory_order o = std::memory_order_acquire) {
  return std::atomic_ref<T>(const_cast<T&>(v)).load(o);
}
template <typename T>
inline void st(T& v, std::type_identity_t<T> x, std::memory_order o = std::memory_order_release) {
  std::atomic_ref<T>(v).store(x, o);
}
template <typename T>
inline T addTo(T& v, std::type_identity_t<T> x) {
  return std::atomic_ref<T>(v).fetch_add(x, std::memory_order_acq_rel) + x;
}

// Per-slot locks, made once by streamsInit() and never closed, so that no
// operation can ever lock a handle that a stream thread has just closed.
// ringLockOf: the rings and client events of the slot's subscriptions.
// controlLockOf: startedCount with the device start and stop decisions,
// dataEvent, threadId and liveGeneration.
port::Handle ringLockOf(int stream);
port::Handle controlLockOf(int stream);

inline bool validStream(int stream) { return stream >= 0 && stream < kStreamSlots; }

// True while the slot still holds the stream with this generation.
inline bool streamLive(int stream, uint32_t generation) {
  return ld(streamTable[stream].liveGeneration) == generation;
}

// True while subscription slot `u` is still the one the caller found for
// (clientPid, stream generation). A client's subscriptions are freed by other
// threads only when its card left the device (releaseCardLeftovers), under
// the ring lock; operations that found the slot without a lock check it again
// once they hold the ring lock, before they touch the ring.
inline bool stillSubscribed(const Subscription& u, uint32_t clientPid, uint32_t generation) {
  return ld(u.magic) == SLOT_USED && ld(u.clientPid) == clientPid && ld(u.streamGeneration) == generation;
}

// Presence field of a record: a little-endian u32.
inline uint32_t presenceOf(const uint8_t* record, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
inline void setPresence(uint8_t* record, uint32_t offset, uint32_t v) {
  std::memcpy(record + offset, &v, 4);
}
// True when the kind's records have a presence field inside `size` bytes.
inline bool hasPresence(const StreamKindInfo* info, uint32_t size) {
  return info->recordSize != 0 && info->presenceOffset + 4 <= size;
}

// Table pieces that need the caller to hold streamMutex.
int findStreamLocked(uint16_t card, uint16_t port, StreamKind kind) REQUIRES(streamMutex);
int32_t registerStreamLocked(uint16_t card, uint16_t port, StreamKind kind) REQUIRES(streamMutex);
void dropCardStreamsLocked(uint16_t card) REQUIRES(streamMutex);
// Needs streamMutex; takes subscriberMutex itself.
void subscribeStreamLocked(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind)
    REQUIRES(streamMutex) EXCLUDES(subscriberMutex);

// Ends the stream in slot `stream` if it is still the one of `generation`.
// Needs streamMutex.
void endStreamLocked(int stream, uint32_t generation) REQUIRES(streamMutex);

// Releases every subscription and ends every stream; streamsInit() uses it to
// start from clean tables.
void releaseAllSubscriptions();

// A ring's memory: the header with the slots behind it, in the server's
// own memory (mapping 0) or in a shared mapping named after the client and
// a random token, for a client that maps its ring.
// Each slot holds a record and its stamp (ring::slotBytesOf) in the server's
// own rings and in version-2 mappings; a version-1 mapping keeps its records
// back to back, and their stamps lie in a block of the server's own
// (ownStamps, freed with the ring).
struct RingMemory {
  ring::Header* header = nullptr;
  port::Handle mapping = port::kNullHandle;
  uint64_t token = 0;
  uint32_t epoch = 0;
  uint32_t version = 0;  // 0: the server's memory; else the mapping's layout
  uint32_t slotBytes = 0;    // bytes from one record to the next
  uint8_t* stamps = nullptr;  // slot 0's stamp; slot i's at stamps + i * stampStride
  uint32_t stampStride = 0;
  uint64_t* ownStamps = nullptr;
  uint8_t* records() const { return reinterpret_cast<uint8_t*>(header) + ring::kHeaderBytes; }
};
// Where a ring is made: in the server's own memory, or in a shared mapping
// of one of the two layouts (ring_shared.h).
constexpr uint32_t kRingInServer = 0;
// A zero-filled ring of capacity records of recordSize bytes with its header
// laid out (empty, write position 0) and its stamps; false when refused (no
// memory, no mapping, failRingAllocations). layout: kRingInServer, or
// ring::kVersion / ring::kVersionStamped for a shared mapping for clientPid.
bool allocRing(int32_t capacity, uint32_t recordSize, uint32_t presenceOffset, uint32_t layout,
               uint32_t clientPid, RingMemory* out);
// Frees what allocRing made (the server's view and handle of a mapping: the
// client's own view stays valid until it lets go of it).
void freeRing(const RingMemory& memory);
// The ring memory a subscription holds now. Needs its ring lock.
RingMemory ringMemoryOf(const Subscription& u);
// The ring as ring::take sees it. Needs the ring lock.
inline ring::View ringView(const Subscription& u) {
  ring::View v;
  v.base = u.records;
  v.capacity = static_cast<uint32_t>(u.capacity);
  v.slotBytes = u.slotBytes;
  v.presenceOffset = u.presenceOffset;
  v.stamps = u.stamps;
  v.stampStride = u.stampStride;
  return v;
}
// The name of a ring's mapping.
constexpr size_t kRingNameSize = 48;
void ringMappingName(uint32_t clientPid, uint64_t token, char out[kRingNameSize]);

// The read position of a subscription's ring as the server takes it (the
// shared word clamped into [write - capacity, write]) and the unread records
// behind it. Needs the ring lock.
uint32_t ringReadPos(const Subscription& u);
inline uint32_t ringUnread(const Subscription& u) { return u.writePos - ringReadPos(u); }
// Gives up the subscription's ring: its read word gets the closed flag, so
// that a client still reading it stops and asks for the ring again. Returns
// the word as it was. Needs the ring lock.
uint64_t closeRing(Subscription& u);
// Empties the ring (the read position becomes the write position, no mark)
// and publishes lostCount. Needs the ring lock.
void emptyRing(Subscription& u);
// Moves the unread records of u's ring, oldest first, with their stamps, into
// `to` (made with `capacity` records), gives the old ring up (closeRing) and
// makes `to` the subscription's ring. When more are unread than fit, the newest are dropped
// as a full ring drops them: counted in lostCount and marked on the oldest
// kept record. Returns the old memory, for freeRing after the ring lock is
// released. Needs the ring lock.
RingMemory moveRing(Subscription& u, const RingMemory& to, int32_t capacity);
// Publishes the write position, lostCount and the cached fill (count, full)
// after a change. Needs the ring lock.
void publishRing(Subscription& u);

// The size a subscription's ring is made with: 256 for the large-record
// kinds, 512 for the others.
inline int32_t madeCapacity(StreamKind kind) {
  return kind == 7 || kind == 21 ? kStreamRingCapacity : kCardRingCapacity;
}
// Bytes a ring counts against the memory for larger rings: all of it when it
// is larger than the size it was made with, else none.
inline uint64_t sizedBytes(StreamKind kind, int32_t capacity, uint32_t recordSize) {
  return capacity > madeCapacity(kind) ? uint64_t(capacity) * recordSize : 0;
}
// The server-wide total of those bytes. Raised (within kServerRingBytes) by
// setRingCapacity before it allocates, lowered when a larger ring shrinks or
// is freed.
extern std::atomic<uint64_t> sizedRingTotal;

// ---- Filters (filter_index.cc) -------------------------------------------
// One bit per subscription slot.
constexpr int kFilterWords = kSubscriberSlots / 64;
static_assert(kSubscriberSlots % 64 == 0);
struct FilterIndex;
// The index of the filters that the subscriptions of (stream, generation)
// hold now; null when none has filters, or (*noMemory) when it could not be
// allocated. Needs the stream's ring lock.
FilterIndex* buildFilterIndex(int stream, uint32_t generation, bool* noMemory);
void freeFilterIndex(FilterIndex* index);
uint32_t filterIndexGeneration(const FilterIndex* index);
// Sets in `bits` the slot of every indexed subscription that has an entry
// the record matches.
void filterMatches(const FilterIndex* index, const uint8_t* record, uint64_t bits[kFilterWords]);
// The index the fan-out of a stream slot uses (ring lock of that slot).
extern FilterIndex* streamFilterIndex[kStreamSlots];
// Builds the stream's index anew from its subscriptions' filters and puts it
// in place of the old one, which is freed. False (the old one kept) when it
// could not be allocated. Needs the ring lock.
bool rebuildFilterIndex(int stream, uint32_t generation);

// ---- Latency budgets (budget_timer.cc) ------------------------------------
// One thread for the whole server wakes the waiting clients whose oldest
// record not yet woken for has waited its subscription's budget. The fan-out
// arms a subscription's deadline (u.deadline) under the ring lock and calls
// armBudgetTimer with it; the timer walks the subscriptions whose deadline
// has come, each under its stream's ring lock.
// The timer's start lock, made once by streamsInit before any session
// thread can ask for a budget (two first budgets may come at once).
bool budgetTimerInit();
bool startBudgetTimer();
void stopBudgetTimer();
// Lowers the timer's next wake-up to `deadlineNs` (port::monotonicNs time)
// when that is sooner. Takes no lock: safe under a ring lock.
void armBudgetTimer(uint64_t deadlineNs);
// The timer's part for one subscription whose deadline came: the deadline
// cleared and everything stored counted as woken for, and its client woken
// by the rule of the waiting word when it holds records not woken for
// (`signal` false: all of that but the signal, for an event the caller
// signalled already). Needs the ring lock. True when it signalled (or, with
// `signal` false, would have).
bool budgetWake(Subscription& u, bool signal);

}  // namespace qiv::streams_internal
