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
//   - `waiting` is written by the client; the server only exchanges it.
//
// The read word packs the read position (bits 0-31, counted like `write`,
// modulo 2^32), the overflow mark of the oldest unread record (bit 32), the
// closed flag (bit 33: the ring was given up, its records moved or gone) and
// the low 30 bits of lostCount (bits 34-63). A drop sets the mark and raises
// the count with one compare-and-swap on this word, and a take claims its
// records, reads the mark and the count and clears the mark with another, so
// a record is either taken before the drop (then the drop found room and
// never happened) or after it, with the mark: never both, never neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qiv::ring {

constexpr uint32_t kMagic = 0x52564951;  // "QIVR"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderBytes = 256;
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
  uint32_t reserved[2];
  std::atomic<uint32_t> write;  // records stored since the ring was made, modulo 2^32
  std::atomic<uint32_t> lost;   // the subscription's lostCount
  uint8_t pad0[24];
  alignas(64) std::atomic<uint64_t> read;
  uint8_t pad1[56];
  alignas(64) std::atomic<uint32_t> waiting;
  uint8_t pad2[124];
};
static_assert(sizeof(Header) == kHeaderBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the ring's words are shared between processes");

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

// The full lostCount whose low 30 bits are `bits`, nearest to `near` (a
// recent full value): the count a take saw, widened with the header's.
inline uint32_t widenLost(uint32_t bits, uint32_t near) {
  const uint32_t d = (bits - near) & kLostMask;
  const int32_t signedD = static_cast<int32_t>(d << 2) >> 2;
  return near + static_cast<uint32_t>(signedD);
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

// Copies up to `room` of the oldest unread records into `out` (each
// `copyBytes` long, at most recordSize, back to back) and claims them. The
// mark of the oldest one goes into its presence field when that lies inside
// the copied bytes. `write` is the caller's write position (the server's own;
// a client's from `write`). Each failed claim means the word changed (a
// consumer took records, or the server dropped one or gave the ring up):
// copy again, at most `maxTries` times (then nothing is taken).
inline Taken take(Header* h, const uint8_t* records, uint32_t capacity, uint32_t recordSize,
                  uint32_t presenceOffset, uint32_t write, uint8_t* out, uint32_t room,
                  uint32_t copyBytes, int maxTries) {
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
      std::memcpy(out + static_cast<size_t>(i) * copyBytes, records + static_cast<size_t>(slot) * recordSize,
                  copyBytes);
    }
    const uint64_t next = pack(r + n, false, lostBitsOf(word));
    if (h->read.compare_exchange_strong(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (markOf(word) && presenceOffset + 4 <= copyBytes) orPresence(out, presenceOffset, kOverflowMark);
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
