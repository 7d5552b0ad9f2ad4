// Shared by the stream sources only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
int findStreamLocked(uint16_t card, uint16_t port, StreamKind kind);
int32_t registerStreamLocked(uint16_t card, uint16_t port, StreamKind kind);
void dropCardStreamsLocked(uint16_t card);
// Needs streamMutex; takes subscriberMutex itself.
void subscribeStreamLocked(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);

// Ends the stream in slot `stream` if it is still the one of `generation`.
// Needs streamMutex.
void endStreamLocked(int stream, uint32_t generation);

// Releases every subscription and ends every stream; streamsInit() uses it to
// start from clean tables.
void releaseAllSubscriptions();

// A zero-filled ring of capacity * recordSize bytes, null when refused
// (failRingAllocations counts these too). Freed with std::free.
uint8_t* allocRing(int32_t capacity, uint32_t recordSize);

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

}  // namespace qiv::streams_internal
