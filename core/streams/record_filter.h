// A subscription's filters on its records' bytes, as the server and its
// clients share them: one entry names a field of a record (an offset, a
// width of 1, 2 or 4 bytes, read little-endian), a mask and a value, and
// whether the masked field must equal the value or differ from it. A list of
// at most kMaxFilterEntries entries is an accept list (a record passes when
// it matches any entry) or a reject list (a record passes when it matches
// none). Record layouts are the device library's affair: an entry names
// bytes, not fields.
//
// Invariants: a list is taken whole or not at all (checkFilterEntry on
// every entry first); an entry that passed the check reads only bytes inside
// a record of the size it was checked for.
#pragma once

#include <cstdint>
#include <cstring>

namespace qiv::filter {

constexpr uint32_t kMaxFilterEntries = 32;
constexpr uint32_t kEntryBytes = 12;  // on the wire: u16 offset, u8 width, u8 op, u32 mask, u32 value

enum Op : uint8_t { kEqual = 0, kNotEqual = 1 };
enum Mode : uint32_t { kAccept = 0, kReject = 1 };

struct Entry {
  uint16_t offset = 0;  // the field's first byte in the record
  uint8_t width = 0;    // 1, 2 or 4
  uint8_t op = kEqual;  // kEqual or kNotEqual
  uint32_t mask = 0;    // the field's bits that count; none above its width
  uint32_t value = 0;   // compared with field & mask; no bits outside the mask
};

// Why an entry is refused (kOk: taken).
enum Check : uint32_t {
  kOk = 0,
  kBadWidth = 1,   // not 1, 2 or 4
  kBadOffset = 2,  // the field does not lie inside the record
  kBadMask = 3,    // mask bits above the field's width
  kBadValue = 4,   // value bits outside the mask (the entry could never match, or always)
  kBadOp = 5,      // neither equal nor not equal
  kBadCount = 6,   // more than kMaxFilterEntries entries (the list, not an entry)
  kBadMode = 7,    // neither accept nor reject (the list)
};

inline uint32_t widthMask(uint8_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * width)) - 1;
}

inline Check checkFilterEntry(const Entry& e, uint32_t recordSize) {
  if (e.width != 1 && e.width != 2 && e.width != 4) return kBadWidth;
  if (uint32_t{e.offset} + e.width > recordSize) return kBadOffset;
  if ((e.mask & ~widthMask(e.width)) != 0) return kBadMask;
  if ((e.value & ~e.mask) != 0) return kBadValue;
  if (e.op != kEqual && e.op != kNotEqual) return kBadOp;
  return kOk;
}

// The field of a checked entry, little-endian, under its mask.
inline uint32_t fieldOf(const uint8_t* record, uint16_t offset, uint8_t width, uint32_t mask) {
  uint32_t v = 0;
  if (width == 4) {
    std::memcpy(&v, record + offset, 4);
  } else if (width == 2) {
    uint16_t h;
    std::memcpy(&h, record + offset, 2);
    v = h;
  } else {
    v = record[offset];
  }
  return v & mask;
}

inline bool entryMatches(const Entry& e, const uint8_t* record) {
  const bool equal = fieldOf(record, e.offset, e.width, e.mask) == e.value;
  return e.op == kEqual ? equal : !equal;
}

// The plain rule, one entry after the other: the reference the server's
// index is held to (tests), and what a reader without the server's help uses.
inline bool passes(const Entry* entries, uint32_t count, uint32_t mode, const uint8_t* record) {
  bool any = false;
  for (uint32_t i = 0; i < count && !any; ++i) any = entryMatches(entries[i], record);
  return mode == kReject ? !any : any;
}

// The wire form of one entry (little-endian), as the filter request carries it.
inline void putEntry(uint8_t* at, const Entry& e) {
  std::memcpy(at, &e.offset, 2);
  at[2] = e.width;
  at[3] = e.op;
  std::memcpy(at + 4, &e.mask, 4);
  std::memcpy(at + 8, &e.value, 4);
}
inline Entry getEntry(const uint8_t* at) {
  Entry e;
  std::memcpy(&e.offset, at, 2);
  e.width = at[2];
  e.op = at[3];
  std::memcpy(&e.mask, at + 4, 4);
  std::memcpy(&e.value, at + 8, 4);
  return e;
}

}  // namespace qiv::filter
