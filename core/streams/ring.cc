// A subscription's ring as the server keeps it: its memory (the server's own,
// or a shared mapping its client reads directly), and the operations that
// move, empty and give it up. The layout and the one way records are taken
// are in ring_shared.h; the stores are the fan-out's (subscribers.cc).
//
// Invariant: every value the server acts on (capacity, write position,
// lostCount, where the records and stamps are) is its own, kept in the
// subscription; from the shared header it reads only the read word, clamped,
// and the client's waiting word. A record's stamp lives beside it in its
// slot (or, for a version-1 mapping, at the same index of the server's stamp
// array), and moves whenever the record moves.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "core/streams/stream_internal.h"

namespace qiv {

using namespace streams_internal;

namespace {

std::atomic<uint32_t> lastEpoch{0};

// An unguessable token for a mapping's name: no other client can make or
// open the name before the server does.
uint64_t newToken() {
  static std::atomic<uint64_t> counter{0};
  uint64_t t = 0;
  try {
    std::random_device rd;
    t = (uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    t = 0;
  }
  t ^= (port::monotonicMs() << 20) ^ (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  return t == 0 ? 1 : t;
}

void layOut(ring::Header* h, int32_t capacity, uint32_t recordSize, uint32_t presenceOffset,
            uint32_t epoch, uint32_t version) {
  new (h) ring::Header{};
  h->version = version == ring::kVersionStamped ? ring::kVersionStamped : ring::kVersion;
  if (version == ring::kVersionStamped) h->slotBytes = ring::slotBytesOf(recordSize);
  h->capacity = static_cast<uint32_t>(capacity);
  h->recordSize = recordSize;
  h->presenceOffset = presenceOffset;
  h->epoch = epoch;
  h->write.store(0, std::memory_order_relaxed);
  h->lost.store(0, std::memory_order_relaxed);
  h->read.store(0, std::memory_order_relaxed);
  h->waiting.store(ring::kSignalAlways, std::memory_order_relaxed);
  h->wakeAt.store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(h->magic).store(ring::kMagic, std::memory_order_release);
}

}  // namespace

namespace streams_internal {

extern std::atomic<int> ringAllocFailuresLeft;

void ringMappingName(uint32_t clientPid, uint64_t token, char out[kRingNameSize]) {
  std::snprintf(out, kRingNameSize, "ZTQIVSVR_%08X_RING_%016llX", clientPid,
                static_cast<unsigned long long>(token));
}

bool allocRing(int32_t capacity, uint32_t recordSize, uint32_t presenceOffset, uint32_t layout,
               uint32_t clientPid, RingMemory* out) {
  *out = RingMemory{};
  int n = ringAllocFailuresLeft.load(std::memory_order_relaxed);
  while (n > 0) {
    if (ringAllocFailuresLeft.compare_exchange_weak(n, n - 1)) return false;
  }
  if (capacity <= 0 || recordSize == 0) return false;
  const bool mapped = layout != kRingInServer;
  const uint32_t cap = static_cast<uint32_t>(capacity);
  // The server's own rings and version-2 mappings hold each stamp beside its
  // record; a version-1 mapping keeps the layout it always had, and its
  // stamps stay here.
  const bool stampsInside = layout != ring::kVersion;
  const size_t bytes = static_cast<size_t>(
      ring::ringBytesOf(stampsInside ? ring::kVersionStamped : ring::kVersion, cap, recordSize));
  uint32_t epoch = 0;
  if (!stampsInside) {
    out->ownStamps = static_cast<uint64_t*>(std::calloc(cap, ring::kStampBytes));
    if (out->ownStamps == nullptr) return false;
  }
  if (!mapped) {
    void* p = std::calloc(1, bytes);
    if (p == nullptr) return false;
    out->header = static_cast<ring::Header*>(p);
  } else {
    epoch = lastEpoch.fetch_add(1, std::memory_order_relaxed) + 1;
    // A name somebody made first (its magic is set, or its view is not ours
    // to lay out) is left alone and another one drawn.
    for (int tries = 0; tries < 4 && out->header == nullptr; ++tries) {
      const uint64_t token = newToken();
      char name[kRingNameSize];
      ringMappingName(clientPid, token, name);
      port::Handle m = port::createMapping(name, bytes);
      if (m == port::kNullHandle) continue;
      void* view = port::mapView(m);
      if (view == nullptr || std::atomic_ref<uint32_t>(static_cast<ring::Header*>(view)->magic).load() != 0) {
        if (view != nullptr) port::unmapView(view);
        port::closeHandle(m);
        continue;
      }
      out->header = static_cast<ring::Header*>(view);
      out->mapping = m;
      out->token = token;
    }
    if (out->header == nullptr) {
      std::free(out->ownStamps);
      out->ownStamps = nullptr;
      return false;
    }
    std::memset(out->records(), 0, bytes - ring::kHeaderBytes);
  }
  out->epoch = epoch;
  out->version = layout;
  if (stampsInside) {
    out->slotBytes = ring::slotBytesOf(recordSize);
    out->stamps = out->records() + ring::stampAtOf(recordSize);
    out->stampStride = out->slotBytes;
  } else {
    out->slotBytes = recordSize;
    out->stamps = reinterpret_cast<uint8_t*>(out->ownStamps);
    out->stampStride = ring::kStampBytes;
  }
  layOut(out->header, capacity, recordSize, presenceOffset, epoch, layout);
  return true;
}

void freeRing(const RingMemory& memory) {
  std::free(memory.ownStamps);
  if (memory.header == nullptr) return;
  if (memory.mapping == port::kNullHandle) {
    std::free(memory.header);
  } else {
    port::unmapView(memory.header);
    port::closeHandle(memory.mapping);
  }
}

RingMemory ringMemoryOf(const Subscription& u) {
  RingMemory m;
  m.header = u.shared;
  m.mapping = u.mapping;
  m.token = u.mapToken;
  m.epoch = u.mapEpoch;
  m.version = u.mapVersion;
  m.slotBytes = u.slotBytes;
  m.stamps = u.stamps;
  m.stampStride = u.stampStride;
  m.ownStamps = u.mapVersion == ring::kVersion ? reinterpret_cast<uint64_t*>(u.stamps) : nullptr;
  return m;
}

uint32_t ringReadPos(const Subscription& u) {
  if (u.shared == nullptr) return u.writePos;
  const uint64_t word = u.shared->read.load(std::memory_order_acquire);
  return ring::clampRead(u.writePos, static_cast<uint32_t>(u.capacity), ring::positionOf(word));
}

void publishRing(Subscription& u) {
  if (u.shared == nullptr) return;
  u.shared->write.store(u.writePos, std::memory_order_release);
  u.shared->lost.store(ld(u.lostCount), std::memory_order_release);
  const uint32_t unread = ringUnread(u);
  st(u.count, static_cast<int32_t>(unread), std::memory_order_relaxed);
  st(u.full, unread == static_cast<uint32_t>(u.capacity) ? 1 : 0, std::memory_order_relaxed);
}

uint64_t closeRing(Subscription& u) {
  if (u.shared == nullptr) return 0;
  return u.shared->read.fetch_or(ring::kClosedBit, std::memory_order_acq_rel);
}

void emptyRing(Subscription& u) {
  if (u.shared == nullptr) return;
  // One store: a consumer's claim made before it took its records; one made
  // after it fails and finds the ring empty.
  u.shared->read.store(ring::pack(u.writePos, false, ld(u.lostCount)), std::memory_order_release);
  u.wokenPos = u.writePos;
  st(u.deadline, uint64_t{0});
  publishRing(u);
}

RingMemory moveRing(Subscription& u, const RingMemory& to, int32_t capacity) {
  const RingMemory from = ringMemoryOf(u);
  const uint32_t size = u.recordSize;
  const uint64_t word = closeRing(u);
  const uint32_t oldCapacity = static_cast<uint32_t>(u.capacity);
  const uint32_t r = ring::clampRead(u.writePos, oldCapacity, ring::positionOf(word));
  const uint32_t have = u.writePos - r;
  const uint32_t want = static_cast<uint32_t>(capacity);
  const uint32_t keep = have < want ? have : want;
  uint8_t* dst = to.records();
  const uint8_t* src = u.records;
  for (uint32_t i = 0; i < keep; ++i) {
    const uint32_t slot = (r + i) % oldCapacity;
    std::memcpy(dst + static_cast<size_t>(i) * to.slotBytes, src + static_cast<size_t>(slot) * u.slotBytes, size);
    std::memcpy(to.stamps + static_cast<size_t>(i) * to.stampStride,
                u.stamps + static_cast<size_t>(slot) * u.stampStride, ring::kStampBytes);
  }
  bool mark = keep > 0 && ring::markOf(word);
  if (have > keep) {
    mark = true;
    addTo(u.lostCount, have - keep);
  }
  to.header->read.store(ring::pack(0, mark, ld(u.lostCount)), std::memory_order_release);
  u.shared = to.header;
  u.records = dst;
  u.mapping = to.mapping;
  u.mapToken = to.token;
  u.mapEpoch = to.epoch;
  u.mapVersion = to.version;
  u.slotBytes = to.slotBytes;
  u.stamps = to.stamps;
  u.stampStride = to.stampStride;
  u.writePos = keep;
  // The moved records count as woken for: the client moved them itself.
  u.wokenPos = keep;
  st(u.deadline, uint64_t{0});
  st(u.capacity, capacity);
  publishRing(u);
  return from;
}

}  // namespace streams_internal

}  // namespace qiv
