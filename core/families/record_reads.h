// The one-record read of every family that has a ring: request type (the
// family, which is also the stream kind), read subtype, record size and where
// the record's presence field is. Pure data, so that the client library can
// read records one at a time from a server without the batch read; the family
// tables and the kind table check it against themselves at compile time.
#pragma once

#include <cstdint>

namespace qiv {

struct RecordRead {
  uint16_t kind;  // the family's request type and stream kind
  uint16_t readSubtype;
  uint32_t recordSize;
  uint32_t presenceOffset;  // a little-endian u32; bit 15 is the overflow mark
};

inline constexpr RecordRead kRecordReads[] = {
    {1, 19, 54, 4},   {2, 11, 76, 4},  {3, 12, 48, 4},    {4, 12, 288, 2},  {5, 8, 56, 4},
    {6, 8, 110, 4},   {7, 15, 4136, 4}, {18, 6, 32, 2},   {20, 1, 66, 4},   {21, 14, 4130, 4},
};

// Position of the kind in kRecordReads, -1 for a kind without records.
constexpr int recordReadIndex(uint32_t kind) {
  for (int i = 0; i < static_cast<int>(sizeof kRecordReads / sizeof kRecordReads[0]); i++)
    if (kRecordReads[i].kind == kind) return i;
  return -1;
}
// nullptr for a kind without records.
inline const RecordRead* recordReadOf(uint32_t kind) {
  int i = recordReadIndex(kind);
  return i < 0 ? nullptr : &kRecordReads[i];
}

}  // namespace qiv
