// The layout of a subscription's ring and the one way its records are taken,
// shared by the server and the client library. Every ring has this header in
// front of its records; a ring that its client asked to map lives in a
// shared mapping (docs/streams.md, "Direct ring reads"), any other in the
// server's own memory.
//
// Who writes what:
//   - The server alone writes the geometry, `write` and `lost`. It never
//     reads them back: its own truth (capacity, write position, lostCount,
//     where the records are) is kept in the subscription, outside the
//     mapping.
//   - `read` is written by every consumer (the client that maps the ring,
//     the server's read requests) and by the server when it drops a record,
//     empties the ring or gives it up. The server reads it clamped into
//     [write - capacity, write], so whatever a client writes there makes it
//     lose its own records at most.
//   - `waiting` and `wakeAt` are written by the client; the server only
//     exchanges the first and reads the second (a client that lies in them
//     is woken late or in vain: itself).
//
// The read word packs the read position (bits 0-31, counted like `write`,
// modulo 2^32), the overflow mark of the oldest unread record (bit 32), the
// closed flag (bit 33: the ring was given up, its records moved or gone) and
// the low 30 bits of lostCount (bits 34-63). A drop sets the mark and raises
// the count with one compare-and-swap on this word, and a take claims its
// records, reads the mark and the count and clears the mark with another, so
// a record is either taken before the drop (then the drop found room and
// never happened) or after it, with the mark: never both, never neither.
//
// Stamps: every record has the time the stream thread read it from the
// device library (port::monotonicNs(), 8 bytes). In a version-2 ring (the
// map request's subtype 1), and in every ring in the server's own memory,
// the stamp sits beside its record: each slot is `slotBytes` long (the
// record, padding to 8 bytes, then its stamp; slotBytesOf), so a record and
// its stamp are one store and one copy. A version-1 ring keeps its layout
// (records back to back) and its stamps stay in an array in the server's
// memory. A take copies the stamps of the slots it claims with their
// records, before its compare-and-swap, so a record and its stamp are
// claimed together or not at all. The server writes a slot's stamp with its
// record and never reads stamps back from a mapping but to move them with
// their records.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qiv::ring {

constexpr uint32_t kMagic = 0x52564951;  // "QIVR"
constexpr uint32_t kVersion = 1;         // records only (the map request's subtype 0)
constexpr uint32_t kVersionStamped = 2;  // each slot a record and its stamp (subtype 1)
constexpr uint32_t kHeaderBytes = 256;
constexpr uint32_t kStampBytes = 8;  // one u64 per slot: the record's stamp
constexpr uint32_t kOverflowMark = 0x8000;  // OR-ed into a record's presence field

constexpr uint64_t kMarkBit = uint64_t{1} << 32;
constexpr uint64_t kClosedBit = uint64_t{1} << 33;
constexpr int kLostShift = 34;
constexpr uint32_t kLostMask = (uint32_t{1} << 30) - 1;

// `waiting`: 0 the server signals after every group as the wake fill says
// (also for any value but 1 and 2); 1 the client is reading and wants no
// signal; 2 the client is about to sleep: the next group that meets the wake
// fill sets 1 and signals.
enum WaitState : uint32_t { kSignalAlways = 0, kReading = 1, kWaiting = 2 };

struct Header {
  uint32_t magic;           // kMagic once the server has laid the ring out
  uint32_t version;         // kVersion
  uint32_t capacity;        // records the ring holds
  uint32_t recordSize;      // bytes per record
  uint32_t presenceOffset;  // where a record's presence field is
  uint32_t epoch;           // the number the map request answered for this mapping
  uint32_t slotBytes;       // version 2: bytes per slot (slotBytesOf(recordSize)); else 0
  uint32_t reserved;
  std::atomic<uint32_t> write;  // records stored since the ring was made, modulo 2^32
  std::atomic<uint32_t> lost;   // the subscription's lostCount
  uint8_t pad0[24];
  alignas(64) std::atomic<uint64_t> read;
  uint8_t pad1[56];
  alignas(64) std::atomic<uint32_t> waiting;
  uint32_t pad2;
  // While `waiting` is 2: the moment (port::monotonicNs) by which the client
  // looks at the ring again on its own, whatever the server does (0: it does
  // not). A ring with a latency budget whose deadline falls after it needs
  // no wake-up from the server. Written by the client only.
  std::atomic<uint64_t> wakeAt;
  uint8_t pad3[112];
};
static_assert(sizeof(Header) == kHeaderBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the ring's words are shared between processes");

// Where a record's stamp lies in its slot (records padded to 8 bytes), and
// the bytes of a slot that holds a record and its stamp.
constexpr uint32_t stampAtOf(uint32_t recordSize) { return (recordSize + 7) & ~uint32_t{7}; }
constexpr uint32_t slotBytesOf(uint32_t recordSize) { return stampAtOf(recordSize) + kStampBytes; }
// The bytes of a ring of `version` (1 or 2) laid out as above.
constexpr uint64_t ringBytesOf(uint32_t version, uint32_t capacity, uint32_t recordSize) {
  return kHeaderBytes + uint64_t{capacity} * (version == kVersionStamped ? slotBytesOf(recordSize) : recordSize);
}

// Where a ring's records and stamps are, as one side sees them: slot i's
// record at base + i * slotBytes, its stamp (when `stamps` is not null) at
// stamps + i * stampStride (beside the record: base + stampAtOf(recordSize)
// and slotBytes; in an array of their own: 8).
struct View {
  const uint8_t* base = nullptr;
  uint32_t capacity = 0;
  uint32_t slotBytes = 0;
  uint32_t presenceOffset = 0;
  const uint8_t* stamps = nullptr;
  uint32_t stampStride = 0;
};

inline uint32_t positionOf(uint64_t word) { return static_cast<uint32_t>(word); }
inline bool markOf(uint64_t word) { return (word & kMarkBit) != 0; }
inline bool closedOf(uint64_t word) { return (word & kClosedBit) != 0; }
inline uint32_t lostBitsOf(uint64_t word) { return static_cast<uint32_t>(word >> kLostShift); }
inline uint64_t pack(uint32_t position, bool mark, uint32_t lostCount) {
  return uint64_t{position} | (mark ? kMarkBit : 0) | (uint64_t{lostCount & kLostMask} << kLostShift);
}

// A read position as the server takes it: one that lies behind the oldest
// record the ring can hold counts as the oldest, one ahead of the write
// position (or any other nonsense) as the write position.
inline uint32_t clampRead(uint32_t write, uint32_t capacity, uint32_t read) {
  const uint32_t unread = write - read;
  if (unread <= capacity) return read;
  return unread < 0x80000000u ? write - capacity : write;
}

// The full lostCount whose low 30 bits are `bits`, nearest to `recent` (a
// recent full value): the count a take saw, widened with the header's.
inline uint32_t widenLost(uint32_t bits, uint32_t recent) {
  const uint32_t d = (bits - recent) & kLostMask;
  const int32_t signedD = static_cast<int32_t>(d << 2) >> 2;
  return recent + static_cast<uint32_t>(signedD);
}

inline void orPresence(uint8_t* record, uint32_t offset, uint32_t bits) {
  uint32_t v;
  std::memcpy(&v, record + offset, 4);
  v |= bits;
  std::memcpy(record + offset, &v, 4);
}

// What a take found.
struct Taken {
  uint32_t count = 0;      // records copied and claimed
  uint32_t remaining = 0;  // unread records left behind them
  uint32_t lostBits = 0;   // lostCount's low 30 bits at the claim
  bool closed = false;     // the ring was given up: nothing was taken
};

// Copies up to `room` of the oldest unread records of the ring `v` into
// `out` (each `copyBytes` long, at most the record size, back to back) and
// claims them. The mark of the oldest one goes into its presence field when
// that lies inside the copied bytes. `write` is the caller's write position
// (the server's own; a client's from `write`). Each failed claim means the
// word changed (a consumer took records, or the server dropped one or gave
// the ring up): copy again, at most `maxTries` times (then nothing is
// taken). With `stampsOut` (room for `room` stamps) and stamps in `v`, the
// claimed records' stamps are copied too, in the same order.
inline Taken take(Header* h, const View& v, uint32_t write, uint8_t* out, uint32_t room, uint32_t copyBytes,
                  int maxTries, uint64_t* stampsOut = nullptr) {
  const bool withStamps = v.stamps != nullptr && stampsOut != nullptr;
  const uint32_t capacity = v.capacity;
  Taken t;
  uint64_t word = h->read.load(std::memory_order_acquire);
  for (int tries = 0; tries < maxTries; ++tries) {
    if (closedOf(word)) {
      t.closed = true;
      return t;
    }
    const uint32_t r = clampRead(write, capacity, positionOf(word));
    const uint32_t unread = write - r;
    const uint32_t n = unread < room ? unread : room;
    t.lostBits = lostBitsOf(word);
    t.remaining = unread;
    if (n == 0) return t;
    const uint32_t at = r % capacity;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t slot = at + i < capacity ? at + i : at + i - capacity;
      std::memcpy(out + static_cast<size_t>(i) * copyBytes, v.base + static_cast<size_t>(slot) * v.slotBytes,
                  copyBytes);
      if (withStamps) std::memcpy(stampsOut + i, v.stamps + static_cast<size_t>(slot) * v.stampStride, kStampBytes);
    }
    const uint64_t next = pack(r + n, false, lostBitsOf(word));
    if (h->read.compare_exchange_strong(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (markOf(word) && v.presenceOffset + 4 <= copyBytes) orPresence(out, v.presenceOffset, kOverflowMark);
      t.count = n;
      t.remaining = unread - n;
      return t;
    }
  }
  t.remaining = 0;
  return t;
}

// Unread records as a consumer sees them (0 for a closed ring).
inline uint32_t unread(const Header* h, uint32_t capacity, uint32_t write) {
  const uint64_t word = h->read.load(std::memory_order_acquire);
  if (closedOf(word)) return 0;
  return write - clampRead(write, capacity, positionOf(word));
}

}  // namespace qiv::ring
