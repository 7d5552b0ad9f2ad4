// The stream kinds: a device stream's number (request family N uses kind N),
// with the size of its records, where their presence field is and the device
// ordinals that serve it. Pure data, for the server and its clients alike.
// Records are blocks of `recordSize` bytes laid out by the device library;
// the server looks only at the presence field and sets OVERFLOW_MARK in it.
#pragma once

#include <cstdint>

#include "core/families/record_reads.h"

namespace qiv {

using StreamKind = uint32_t;

constexpr int kCardCount = 16;  // card indices 0 to 15
constexpr uint32_t OVERFLOW_MARK = 0x8000;  // bit 15 of a record's presence field

// One row of the kind table: record size, where the presence field is, and
// the device ordinals that serve the kind (0: the kind has no such operation).
struct StreamKindInfo {
  StreamKind kind;
  uint32_t recordSize;
  uint32_t presenceOffset;
  uint16_t registerOrd, readOrd, startOrd, stopOrd, queryOrd;
};

namespace kind_data {

// The kind table. Ordinal 0: the kind has no such operation.
inline constexpr StreamKindInfo kKinds[] = {
    // kind size presence register read start stop query
    {1, 54, 4, 46, 36, 17, 34, 39},
    {2, 76, 4, 295, 286, 275, 284, 291},
    {3, 48, 4, 155, 149, 136, 147, 152},
    {4, 288, 2, 93, 85, 75, 84, 88},
    {5, 56, 4, 110, 105, 96, 103, 108},
    {6, 110, 4, 209, 204, 194, 202, 207},
    {7, 4136, 4, 230, 225, 210, 222, 228},
    {17, 0, 0, 264, 0, 0, 0, 0},
    {18, 32, 2, 119, 116, 111, 115, 117},
    {20, 66, 4, 258, 256, 253, 255, 0},
    {21, 4130, 4, 247, 244, 231, 241, 246},
};

// Record sizes and presence fields agree with the client library's table of
// record reads, kind by kind.
constexpr bool kindsMatchRecordReads() {
  for (const StreamKindInfo& k : kKinds) {
    const int i = recordReadIndex(k.kind);
    if ((k.recordSize == 0) != (i < 0)) return false;
    if (i >= 0 && (kRecordReads[i].recordSize != k.recordSize ||
                   kRecordReads[i].presenceOffset != k.presenceOffset))
      return false;
  }
  return true;
}
static_assert(kindsMatchRecordReads());

}  // namespace kind_data

// nullptr for a kind outside the table.
inline const StreamKindInfo* streamKindInfo(StreamKind kind) {
  for (const StreamKindInfo& k : kind_data::kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

}  // namespace qiv
