// The device request families (types 1 to 7 and 16 to 21) as data: one row
// per subtype, in subtype order, and their lookups. Pure data, header only:
// the server, the client library (the books of a resuming session) and the
// simulated device library (each ordinal's argument shapes) read the same
// tables. The offsets come only from these tables, never from the block, and
// every one of them lies inside the block (checked below at compile time).
//
// Row notation: DEV(subtype, ordinal, {arguments in call order}); ADJ is a
// device call followed by the lost-record adjustment of the u32 at its last
// number; OP(subtype, operation, {arguments}) is a stream operation. CARD and
// PORT are the u16 values at 524 and 526; U16(n)/U32(n)/U8(n) the value at
// offset n; AREA(n, len) the address of offset n (len 0: to the block's end);
// PID the client's process id; KIND(k) and RSIZE(n) the family's stream kind
// and record size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/channel/request_block.h"
#include "core/families/family_row.h"
#include "core/families/record_reads.h"

namespace qiv {
namespace family_data {

using namespace rows;

// Family 1: stream kind 1, records of 54 bytes.
inline constexpr FamilyRow kFamily1[] = {
    DEV(0, 24, {CARD, PORT, AREA(528)}),
    DEV(1, 21, {CARD, PORT, AREA(528)}),
    DEV(2, 19, {CARD, PORT, AREA(528)}),
    DEV(3, 25, {CARD, PORT, AREA(528)}),
    DEV(4, 23, {CARD, PORT, AREA(528)}),
    DEV(5, 29, {CARD, PORT, U16(528)}),
    DEV(6, 31, {CARD, PORT, U32(528)}),
    DEV(7, 43, {CARD, PORT, U32(528)}),
    DEV(8, 32, {CARD, PORT, U16(528), U16(530), U16(532)}),
    DEV(9, 30, {CARD, PORT, U16(528)}),
    DEV(10, 42, {CARD, PORT, AREA(528)}),
    DEV(11, 33, {CARD, PORT, AREA(528)}),
    DEV(12, 41, {CARD, PORT, U16(528), AREA(530)}),
    DEV(13, 48, {CARD, PORT, U16(528), AREA(530)}),
    DEV(14, 26, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(15, OpStart, {PID, CARD, PORT, KIND(1)}),
    OP(16, OpQuery, {PID, CARD, PORT, KIND(1), AREA(528, 2)}),
    OP(17, OpStop, {PID, CARD, PORT, KIND(1)}),
    DEV(18, 44, {CARD, PORT, AREA(528)}),
    OP(19, OpRead, {PID, CARD, PORT, KIND(1), AREA(528, 54), RSIZE(54)}),
    DEV(20, 18, {CARD, PORT}),
    ADJ(21, 38, {CARD, PORT, AREA(528)}, 576),
    DEV(22, 35, {CARD, PORT, AREA(528, 4), AREA(532, 1), AREA(533)}),
    OP(23, OpClear, {PID, CARD, PORT, KIND(1)}),
    OP(24, OpFill, {PID, CARD, PORT, KIND(1), AREA(530, 2), AREA(532, 2)}),
    DEV(25, 40, {CARD, PORT, U16(528), AREA(530)}),
    DEV(26, 47, {CARD, PORT, U16(528), U8(530)}),
    OP(27, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(1)}),
    DEV(28, 22, {CARD, PORT, U32(528)}),
    DEV(29, 27, {CARD, PORT, U16(528), AREA(530)}),
    DEV(30, 45, {CARD, PORT, U16(528), AREA(530)}),
    DEV(31, 28, {CARD, PORT, AREA(528)}),
};

// Family 2: stream kind 2, records of 76 bytes.
inline constexpr FamilyRow kFamily2[] = {
    DEV(0, 278, {CARD, PORT, AREA(528)}),
    DEV(1, 277, {CARD, PORT, AREA(528)}),
    DEV(2, 279, {CARD, PORT, AREA(528)}),
    DEV(3, 282, {CARD, PORT, U16(528)}),
    DEV(4, 283, {CARD, PORT, AREA(528)}),
    DEV(5, 280, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(6, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(2)}),
    OP(7, OpStart, {PID, CARD, PORT, KIND(2)}),
    OP(8, OpQuery, {PID, CARD, PORT, KIND(2), AREA(528, 2)}),
    OP(9, OpStop, {PID, CARD, PORT, KIND(2)}),
    DEV(10, 293, {CARD, PORT, AREA(528)}),
    OP(11, OpRead, {PID, CARD, PORT, KIND(2), AREA(528, 76), RSIZE(76)}),
    ADJ(12, 290, {CARD, PORT, AREA(528)}, 580),
    DEV(13, 285, {CARD, PORT, AREA(528, 4), AREA(532)}),
    DEV(14, 296, {CARD, PORT, U32(528)}),
    DEV(15, 298, {CARD, PORT, U32(528)}),
    DEV(16, 289, {CARD, PORT, AREA(528)}),
    DEV(17, 297, {CARD, PORT, U32(528)}),
    DEV(18, 288, {U32(524), U32(528), AREA(532)}),  // no card/port: two u32 as they are
    OP(19, OpClear, {PID, CARD, PORT, KIND(2)}),
    OP(20, OpFill, {PID, CARD, PORT, KIND(2), AREA(530, 2), AREA(532, 2)}),
    DEV(21, 292, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    DEV(22, 299, {CARD, PORT, U16(528), U16(530), U8(532)}),
    DEV(23, 281, {CARD, PORT, U16(528), AREA(530)}),
    DEV(24, 294, {CARD, PORT, U16(528), AREA(530)}),
};

// Family 3: stream kind 3, records of 48 bytes.
inline constexpr FamilyRow kFamily3[] = {
    DEV(0, 140, {CARD, PORT, AREA(528)}),
    DEV(1, 139, {CARD, PORT, AREA(528)}),
    DEV(2, 141, {CARD, PORT, AREA(528)}),
    DEV(3, 144, {CARD, PORT, U16(528)}),
    DEV(4, 157, {CARD, PORT, U32(528)}),
    OP(5, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(3)}),
    OP(6, OpStart, {PID, CARD, PORT, KIND(3)}),
    OP(7, OpQuery, {PID, CARD, PORT, KIND(3), AREA(528, 2)}),
    DEV(8, 145, {CARD, PORT, U16(528), U16(530)}),
    DEV(9, 142, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(10, OpStop, {PID, CARD, PORT, KIND(3)}),
    DEV(11, 153, {CARD, PORT, AREA(528)}),
    OP(12, OpRead, {PID, CARD, PORT, KIND(3), AREA(528, 48), RSIZE(48)}),
    ADJ(13, 151, {CARD, PORT, AREA(528)}, 568),
    DEV(14, 148, {CARD, PORT, AREA(528, 4), AREA(532, 1), AREA(533)}),
    DEV(15, 156, {CARD, PORT}),
    DEV(16, 158, {CARD, PORT}),
    OP(17, OpClear, {PID, CARD, PORT, KIND(3)}),
    OP(18, OpFill, {PID, CARD, PORT, KIND(3), AREA(530, 2), AREA(532, 2)}),
    DEV(19, 137, {CARD, PORT}),
    DEV(20, 143, {CARD, PORT, U16(528), AREA(530)}),
    DEV(21, 154, {CARD, PORT, U16(528), AREA(530)}),
    DEV(22, 146, {CARD, PORT, AREA(528)}),
};

// Family 4: stream kind 4, records of 288 bytes.
inline constexpr FamilyRow kFamily4[] = {
    DEV(0, 79, {CARD, PORT, AREA(528)}),
    DEV(1, 78, {CARD, PORT, AREA(528)}),
    DEV(2, 80, {CARD, PORT, AREA(528)}),
    DEV(3, 82, {CARD, PORT, U16(528)}),
    OP(4, OpStart, {PID, CARD, PORT, KIND(4)}),
    OP(5, OpQuery, {PID, CARD, PORT, KIND(4), AREA(528, 2)}),
    OP(6, OpStop, {PID, CARD, PORT, KIND(4)}),
    DEV(7, 81, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    DEV(8, 73, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(9, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(4)}),
    DEV(10, 90, {CARD, PORT, AREA(528)}),
    DEV(11, 74, {CARD, PORT, AREA(528)}),
    OP(12, OpRead, {PID, CARD, PORT, KIND(4), AREA(528, 288), RSIZE(288)}),
    DEV(13, 94, {CARD, PORT, U16(528)}),
    DEV(14, 76, {CARD, PORT, U32(528), U32(532)}),
    ADJ(15, 87, {CARD, PORT, AREA(528)}, 568),
    OP(16, OpClear, {PID, CARD, PORT, KIND(4)}),
    OP(17, OpFill, {PID, CARD, PORT, KIND(4), AREA(530, 2), AREA(532, 2)}),
    DEV(18, 89, {CARD, PORT, U16(528), AREA(530)}),
    DEV(19, 95, {CARD, PORT, U16(528), U8(530)}),
    DEV(20, 91, {CARD, PORT, AREA(528, 524), AREA(1052)}),
    DEV(21, 83, {CARD, PORT, AREA(528)}),
    DEV(22, 92, {CARD, PORT, U16(528)}),
};

// Families 5 and 6 share one layout; family 6 has subtype 15 more.
// Family 5: stream kind 5, records of 56 bytes.
inline constexpr FamilyRow kFamily5[] = {
    DEV(0, 99, {CARD, PORT, AREA(528)}),
    DEV(1, 98, {CARD, PORT, AREA(528)}),
    DEV(2, 100, {CARD, PORT, AREA(528)}),
    DEV(3, 102, {CARD, PORT, U16(528)}),
    DEV(4, 101, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(5, OpStart, {PID, CARD, PORT, KIND(5)}),
    OP(6, OpQuery, {PID, CARD, PORT, KIND(5), AREA(528, 2)}),
    DEV(7, 109, {CARD, PORT, AREA(528)}),
    OP(8, OpRead, {PID, CARD, PORT, KIND(5), AREA(528, 56), RSIZE(56)}),
    OP(9, OpStop, {PID, CARD, PORT, KIND(5)}),
    DEV(10, 104, {CARD, PORT, AREA(528, 4), AREA(532, 1), AREA(533)}),
    ADJ(11, 107, {CARD, PORT, AREA(528)}, 568),
    OP(12, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(5)}),
    OP(13, OpClear, {PID, CARD, PORT, KIND(5)}),
    OP(14, OpFill, {PID, CARD, PORT, KIND(5), AREA(530, 2), AREA(532, 2)}),
};

// Family 6: stream kind 6, records of 110 bytes.
inline constexpr FamilyRow kFamily6[] = {
    DEV(0, 197, {CARD, PORT, AREA(528)}),
    DEV(1, 196, {CARD, PORT, AREA(528)}),
    DEV(2, 198, {CARD, PORT, AREA(528)}),
    DEV(3, 200, {CARD, PORT, U16(528)}),
    DEV(4, 199, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    OP(5, OpStart, {PID, CARD, PORT, KIND(6)}),
    OP(6, OpQuery, {PID, CARD, PORT, KIND(6), AREA(528, 2)}),
    DEV(7, 208, {CARD, PORT, AREA(528)}),
    OP(8, OpRead, {PID, CARD, PORT, KIND(6), AREA(528, 110), RSIZE(110)}),
    OP(9, OpStop, {PID, CARD, PORT, KIND(6)}),
    DEV(10, 203, {CARD, PORT, AREA(528, 4), AREA(532, 1), AREA(533)}),
    ADJ(11, 206, {CARD, PORT, AREA(528)}, 568),
    OP(12, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(6)}),
    OP(13, OpClear, {PID, CARD, PORT, KIND(6)}),
    OP(14, OpFill, {PID, CARD, PORT, KIND(6), AREA(530, 2), AREA(532, 2)}),
    DEV(15, 201, {CARD, PORT, AREA(528)}),
};

// Family 7: stream kind 7, records of 4136 bytes; subtype 0 is not in the
// table. Subscriptions are made on demand and released on stop.
inline constexpr FamilyRow kFamily7[] = {
    DEV(1, 223, {CARD, PORT, AREA(528)}),
    DEV(2, 214, {CARD, PORT, AREA(528)}),
    DEV(3, 213, {CARD, PORT, U16(528), AREA(530)}),
    DEV(4, 215, {CARD, PORT, U16(528), AREA(530)}),
    DEV(5, 211, {CARD, PORT, U16(528), AREA(530)}),
    DEV(6, 219, {CARD, PORT, U16(528)}),
    DEV(7, 220, {CARD, PORT, U16(528)}),
    DEV(8, 212, {CARD, PORT, U16(528)}),
    OP(9, OpEnsureSetEvent, {PID, CARD, PORT, U32(528), KIND(7)}),
    OP(10, OpEnsureStart, {PID, CARD, PORT, KIND(7)}),
    OP(11, OpQuery, {PID, CARD, PORT, KIND(7), AREA(528, 2)}),
    OP(12, OpStopRelease, {PID, CARD, PORT, KIND(7)}),
    DEV(13, 217, {CARD, PORT, U16(528), AREA(530)}),
    DEV(14, 216, {CARD, PORT, U16(528), U16(530), U16(532), AREA(534)}),
    OP(15, OpRead, {PID, CARD, PORT, KIND(7), AREA(528, 4136), RSIZE(4136)}),
    DEV(16, 227, {AREA(524, 18), AREA(542)}),  // no card/port: the first area starts at 524
    OP(17, OpFill, {PID, CARD, PORT, KIND(7), AREA(530, 2), AREA(532, 2)}),
    DEV(18, 221, {CARD, PORT, AREA(528)}),
    DEV(19, 224, {CARD, PORT, U16(528), AREA(530, 2), AREA(532)}),
};

// Family 16: card-level, no stream.
inline constexpr FamilyRow kFamily16[] = {
    DEV(0, 72, {CARD, U16(526), U16(528)}),
    DEV(1, 71, {CARD, AREA(526)}),
    DEV(2, 70, {CARD, AREA(526, 2), AREA(528)}),
    DEV(3, 68, {CARD, U16(526), U16(528)}),
    DEV(4, 69, {CARD, U16(526), AREA(528)}),
    DEV(5, 259, {CARD, AREA(526)}),
    DEV(6, 67, {CARD, AREA(526)}),
    DEV(7, 49, {CARD, AREA(526)}),
    DEV(8, 10, {CARD, AREA(526)}),
    DEV(9, 248, {CARD, U16(526), U16(528), U16(530), U16(532), U16(534)}),
    DEV(10, 249, {CARD, U16(526)}),
    DEV(11, 251, {CARD, U16(526), U16(528), U16(530)}),
    DEV(12, 250, {CARD, U16(526), U16(528)}),
    DEV(13, 252, {CARD, U16(526)}),
    DEV(14, 9, {CARD, U16(526), AREA(528)}),
};

// Family 17: the card's event stream (kind 17, no records, no ring).
inline constexpr FamilyRow kFamily17[] = {
    DEV(0, 263, {CARD, U16(526)}),
    OP(1, OpSetEvent, {PID, CARD, CONST(0), U32(528), KIND(17)}),  // port 0 whatever 526 holds
    DEV(2, 262, {CARD, AREA(528, 4), AREA(532, 2), AREA(534)}),
};

// Family 18: stream kind 18, records of 32 bytes.
inline constexpr FamilyRow kFamily18[] = {
    DEV(0, 113, {CARD, PORT, AREA(528)}),
    DEV(1, 112, {CARD, PORT, AREA(528)}),
    OP(2, OpStart, {PID, CARD, PORT, KIND(18)}),
    OP(3, OpQuery, {PID, CARD, PORT, KIND(18), AREA(528, 2)}),
    DEV(4, 114, {CARD, PORT, U16(528), U16(530), AREA(532)}),
    DEV(5, 118, {CARD, PORT, AREA(528)}),
    OP(6, OpRead, {PID, CARD, PORT, KIND(18), AREA(528, 32), RSIZE(32)}),
    OP(7, OpStop, {PID, CARD, PORT, KIND(18)}),
    OP(8, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(18)}),
};

// Family 19: card-level, no stream; large areas.
inline constexpr FamilyRow kFamily19[] = {
    DEV(0, 12, {CARD, AREA(526, 128), AREA(654)}),
    DEV(1, 15, {CARD, AREA(526)}),
    DEV(2, 15, {CARD, AREA(526)}),  // the same request as subtype 1
    DEV(3, 11, {CARD, AREA(526)}),
    DEV(4, 14, {CARD, AREA(526, 2048), AREA(2574)}),
    DEV(5, 16, {CARD, AREA(526, 2048), U16(2574)}),
};

// Family 20: stream kind 20, records of 66 bytes; stream subtypes only.
inline constexpr FamilyRow kFamily20[] = {
    OP(0, OpClear, {PID, CARD, PORT, KIND(20)}),
    OP(1, OpRead, {PID, CARD, PORT, KIND(20), AREA(528, 66), RSIZE(66)}),
    OP(2, OpFill, {PID, CARD, PORT, KIND(20), AREA(530, 2), AREA(532, 2)}),
    OP(3, OpSetEvent, {PID, CARD, PORT, U32(528), KIND(20)}),
    OP(4, OpStart, {PID, CARD, PORT, KIND(20)}),
    OP(5, OpStop, {PID, CARD, PORT, KIND(20)}),
};

// Family 21: stream kind 21, records of 4130 bytes; subscriptions on demand.
inline constexpr FamilyRow kFamily21[] = {
    DEV(0, 242, {CARD, PORT, AREA(528)}),
    DEV(1, 235, {CARD, PORT, AREA(528)}),
    DEV(2, 234, {CARD, PORT, U16(528), AREA(530)}),
    DEV(3, 236, {CARD, PORT, U16(528), AREA(530)}),
    DEV(4, 232, {CARD, PORT, U16(528), AREA(530)}),
    DEV(5, 239, {CARD, PORT, U16(528)}),
    DEV(6, 240, {CARD, PORT, U16(528)}),
    DEV(7, 233, {CARD, PORT, U16(528)}),
    OP(8, OpEnsureSetEvent, {PID, CARD, PORT, U32(528), KIND(21)}),
    OP(9, OpEnsureStart, {PID, CARD, PORT, KIND(21)}),
    OP(10, OpQuery, {PID, CARD, PORT, KIND(21), AREA(528, 2)}),
    OP(11, OpStopRelease, {PID, CARD, PORT, KIND(21)}),
    DEV(12, 238, {CARD, PORT, U16(528), AREA(530)}),
    DEV(13, 237, {CARD, PORT, U16(528)}),
    OP(14, OpRead, {PID, CARD, PORT, KIND(21), AREA(528, 4130), RSIZE(4130)}),
    OP(15, OpFill, {PID, CARD, PORT, KIND(21), AREA(530, 2), AREA(532, 2)}),
    DEV(16, 243, {CARD, PORT, U16(528), AREA(530, 2), AREA(532)}),
};

template <size_t N>
constexpr FamilyTable table(uint16_t type, StreamKind kind, uint32_t recordSize,
                            const FamilyRow (&r)[N]) {
  return {type, kind, recordSize, r[0].subtype, static_cast<uint16_t>(r[0].subtype + N - 1), r};
}

// type, stream kind (0: none), record size, rows
inline constexpr FamilyTable kTables[] = {
    table(1, 1, 54, kFamily1),
    table(2, 2, 76, kFamily2),
    table(3, 3, 48, kFamily3),
    table(4, 4, 288, kFamily4),
    table(5, 5, 56, kFamily5),
    table(6, 6, 110, kFamily6),
    table(7, 7, 4136, kFamily7),
    table(16, 0, 0, kFamily16),
    table(17, 17, 0, kFamily17),
    table(18, 18, 32, kFamily18),
    table(19, 0, 0, kFamily19),
    table(20, 20, 66, kFamily20),
    table(21, 21, 4130, kFamily21),
};

// The subtype ranges the request formats give; a row added or lost breaks the build.
static_assert(tableIsSound(kTables[0], std::size(kFamily1)) && kTables[0].lastSubtype == 31);
static_assert(tableIsSound(kTables[1], std::size(kFamily2)) && kTables[1].lastSubtype == 24);
static_assert(tableIsSound(kTables[2], std::size(kFamily3)) && kTables[2].lastSubtype == 22);
static_assert(tableIsSound(kTables[3], std::size(kFamily4)) && kTables[3].lastSubtype == 22);
static_assert(tableIsSound(kTables[4], std::size(kFamily5)) && kTables[4].lastSubtype == 14);
static_assert(tableIsSound(kTables[5], std::size(kFamily6)) && kTables[5].lastSubtype == 15);
static_assert(tableIsSound(kTables[6], std::size(kFamily7)) && kTables[6].firstSubtype == 1 &&
              kTables[6].lastSubtype == 19);
static_assert(tableIsSound(kTables[7], std::size(kFamily16)) && kTables[7].lastSubtype == 14);
static_assert(tableIsSound(kTables[8], std::size(kFamily17)) && kTables[8].lastSubtype == 2);
static_assert(tableIsSound(kTables[9], std::size(kFamily18)) && kTables[9].lastSubtype == 8);
static_assert(tableIsSound(kTables[10], std::size(kFamily19)) && kTables[10].lastSubtype == 5);
static_assert(tableIsSound(kTables[11], std::size(kFamily20)) && kTables[11].lastSubtype == 5);
static_assert(tableIsSound(kTables[12], std::size(kFamily21)) && kTables[12].lastSubtype == 16);

// The record reads the client library relies on are exactly the read rows of
// the families with records, and no family with records is missing there.
constexpr bool recordReadsMatchTables() {
  for (const RecordRead& r : kRecordReads) {
    bool found = false;
    for (const FamilyTable& t : kTables) {
      if (t.type != r.kind) continue;
      found = t.kind == r.kind && t.recordSize == r.recordSize && r.readSubtype >= t.firstSubtype &&
              r.readSubtype <= t.lastSubtype && t.rows[r.readSubtype - t.firstSubtype].op == OpRead;
    }
    if (!found) return false;
  }
  for (const FamilyTable& t : kTables)
    if (t.recordSize != 0 && recordReadIndex(t.type) < 0) return false;
  return true;
}
static_assert(recordReadsMatchTables());

// The programs attach an event and read a record at the offsets named in
// core/channel/request_block.h: every stream family's rows take them there.
constexpr bool streamRowsUseNamedOffsets() {
  for (const FamilyTable& t : kTables) {
    for (uint16_t i = 0; i <= t.lastSubtype - t.firstSubtype; ++i) {
      const FamilyRow& r = t.rows[i];
      if ((r.op == OpSetEvent || r.op == OpEnsureSetEvent) && r.args[3].value != kOffStreamEvent) return false;
      if (r.op == OpRead && r.args[4].value != kOffRecord) return false;
    }
  }
  return true;
}
static_assert(streamRowsUseNamedOffsets());

}  // namespace family_data

// The request types that have a family table, ascending.
inline constexpr uint16_t kFamilyTypes[] = {1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21};
inline constexpr size_t kFamilyTypeCount = sizeof(kFamilyTypes) / sizeof(kFamilyTypes[0]);
static_assert(std::size(family_data::kTables) == 13);

// The family table of a request type, or nullptr (type 0 is not a family).
inline const FamilyTable* familyTable(uint16_t type) {
  for (const FamilyTable& t : family_data::kTables) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// The row of (type, subtype), or nullptr outside the family's table.
inline const FamilyRow* familyRow(uint16_t type, uint16_t subtype) {
  const FamilyTable* t = familyTable(type);
  if (t == nullptr || subtype < t->firstSubtype || subtype > t->lastSubtype) return nullptr;
  return &t->rows[subtype - t->firstSubtype];
}

}  // namespace qiv

// Card management (type 0) has the same row shape: core/channel/card_table.h.
#include "core/channel/card_table.h"
