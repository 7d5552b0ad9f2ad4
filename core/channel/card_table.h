// Card management (request type 0) as data: one row per subtype 0 to 31, in
// the row shape of the device families. Pure data and lookups; no calls into
// other code. Most subtypes pass one device call through; open-card,
// close-card, the last error text and subtype 19 (whose answer goes to the
// u32 at 524 instead of `result`) are served by card management itself.
#pragma once

#include <cstdint>
#include <iterator>

#include "core/channel/request_block.h"
#include "core/families/family_row.h"

namespace qiv {
namespace card_data {

using namespace rows;

inline constexpr FamilyRow kCardRows[] = {
    DEV(0, 159, {AREA(524, 12), U16(536)}),
    DEV(1, 163, {AREA(524)}),
    DEV(2, 165, {AREA(524)}),
    DEV(3, 182, {AREA(524)}),
    DEV(4, 189, {AREA(524)}),
    DEV(5, 183, {CARD, AREA(528, 4), AREA(532, 4), AREA(536)}),
    DEV(6, 166, {CARD, AREA(526, 256), AREA(782)}),
    DEV(7, 191, {CARD, AREA(528, 4), AREA(532, 4), AREA(536, 4), AREA(540, 4), AREA(544, 4),
                 AREA(548)}),
    DEV(8, 170, {CARD, U32(528), U16(532)}),
    DEV(9, 179, {CARD}),  // also made by open-card just before the device open
    ROW(10, OpOpenCard, 181, {CARD, AREA(526)}),  // the device open that open-card makes
    DEV(11, 177, {CARD, AREA(528, 4), AREA(532, 4), AREA(536, 4), AREA(540, 4)}),  // 540: model code
    ROW(12, OpCloseCard, 161, {CARD}),  // the device close of the last holder
    ROW(13, OpLastErrorText, 0, {}),
    DEV(14, 174, {CARD, AREA(526)}),
    DEV(15, 190, {CARD, AREA(528), U16(526)}),
    DEV(16, 172, {CARD, AREA(526)}),
    DEV(17, 178, {}),
    DEV(18, 176, {CARD, U32(528), U32(532)}),
    ROW(19, OpAnswerAt524, 164, {}),
    DEV(20, 162, {U32(524)}),
    DEV(21, 193, {U32(524), U32(528)}),
    DEV(22, 185, {U32(524)}),
    DEV(23, 171, {CARD, AREA(526)}),
    DEV(24, 180, {CARD, U16(526), AREA(528)}),
    DEV(25, 186, {CARD}),
    DEV(26, 168, {CARD, AREA(526)}),
    DEV(27, 167, {AREA(524, 4), AREA(528)}),
    DEV(28, 188, {U32(524)}),
    DEV(29, 175, {CARD, AREA(526)}),
    DEV(30, 187, {CARD, AREA(526)}),
    DEV(31, 192, {CARD, U16(526)}),
};

inline constexpr FamilyTable kCardTable = {0, 0, 0, 0, 31, kCardRows};
static_assert(tableIsSound(kCardTable, std::size(kCardRows)));
// The subtypes the programs send by name (core/channel/request_block.h) are these rows.
static_assert(kCardRows[kSubtypeOpenCard].op == OpOpenCard && kCardRows[kSubtypeCloseCard].op == OpCloseCard &&
              kCardRows[kSubtypeLastErrorText].op == OpLastErrorText);
static_assert(kCardRows[kSubtypeDeviceInfo].op == OpDevice && kCardRows[kSubtypeDeviceInfo].argc == 5 &&
              kCardRows[kSubtypeDeviceInfo].args[1].value == kOffDeviceInfo &&
              kCardRows[kSubtypeDeviceInfo].args[4].value == kOffModelCode);

}  // namespace card_data

// Card management (type 0): subtypes 0 to 31 in the row shape of the families.
inline const FamilyTable& cardManagementTable() { return card_data::kCardTable; }
// The row of a type-0 subtype, or nullptr above the table.
inline const FamilyRow* cardManagementRow(uint16_t subtype) {
  if (subtype > card_data::kCardTable.lastSubtype) return nullptr;
  return &card_data::kCardRows[subtype];
}

}  // namespace qiv
