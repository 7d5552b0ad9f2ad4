// Builds the ordinal descriptions once: first the stream kinds' operations
// and the card's own calls, then every device row of the request tables.
// The first description of an ordinal wins (the tables agree; a test checks).
#include "devsim/shapes.h"

#include <mutex>

#include "core/families/family_tables.h"
#include "devsim/config.h"
#include "devsim/models.h"

namespace qiv::devsim {
namespace {

// Indexed by ordinal. build() fills the table under g_once, and ordinalInfo() then hands out
// pointers into it, so entries must not move or change afterwards.
OrdinalInfo g_infos[kOrdinalLimit];
// Marks ordinals that a table has described. The defaults set at the start of build() leave it
// false, so a later description can still replace them.
bool g_described[kOrdinalLimit];
std::once_flag g_once;

Slot slot(Slot::What w, uint8_t width = 0, uint16_t offset = 0, uint16_t length = 0) {
  return Slot{w, width, offset, length};
}

// Replaces the default argc with the length of the list. Ordinal 0 is not rejected here, unlike in
// describeRow(), so callers must leave out operations that a kind lacks.
void describe(uint16_t ord, Role role, uint16_t family, uint32_t kind,
              std::initializer_list<Slot> args, uint16_t lostOffset = 0) {
  if (ord >= kOrdinalLimit || g_described[ord]) return;
  OrdinalInfo& o = g_infos[ord];
  o.ordinal = ord;
  o.role = role;
  o.family = family;
  o.kind = kind;
  o.lostOffset = lostOffset;
  o.argc = 0;
  for (const Slot& s : args) o.args[o.argc++] = s;
  g_described[ord] = true;
}

// For the value and area kinds, a.value is the block offset the argument comes from. An unlisted
// kind still yields a None slot, so the arguments after it keep their positions.
Slot slotOf(const ArgSpec& a) {
  switch (a.kind) {
    case ArgCard: return slot(Slot::Card, 2, a.value);
    case ArgPort: return slot(Slot::Port, 2, a.value);
    case ArgU8: return slot(Slot::Value, 1, a.value);
    case ArgU16: return slot(Slot::Value, 2, a.value);
    case ArgU32: return slot(Slot::Value, 4, a.value);
    case ArgArea: return slot(Slot::Area, 0, a.value, a.length);
    default: return slot(Slot::None);
  }
}

// Rows whose ordinal was described earlier are skipped whole, which keeps the stream and card
// roles that build() assigns before it walks the tables.
void describeRow(const FamilyTable& t, const FamilyRow& r) {
  if (r.ordinal == 0 || r.ordinal >= kOrdinalLimit || g_described[r.ordinal]) return;
  Role role = Role::Generic;
  uint16_t lost = 0;
  // Statistics are (card, port, area); the corrected u32 lies in the area.
  if (r.op == OpDeviceAdjust && r.argc == 3 && r.args[0].kind == ArgCard && r.args[1].kind == ArgPort &&
      r.args[2].kind == ArgArea && r.adjustOffset >= r.args[2].value) {
    role = Role::Statistics;
    // Turns a block offset into one relative to the area: an adjustOffset of 540 with the area at
    // 528 gives 12. The >= test above keeps the difference from wrapping below zero.
    lost = static_cast<uint16_t>(r.adjustOffset - r.args[2].value);
  }
  OrdinalInfo& o = g_infos[r.ordinal];
  o.ordinal = r.ordinal;
  o.role = role;
  o.family = t.type;
  o.kind = t.kind;
  o.lostOffset = lost;
  o.argc = r.argc;
  for (int i = 0; i < r.argc; ++i) o.args[i] = slotOf(r.args[i]);
  g_described[r.ordinal] = true;
}

// The order matters because the first description wins: defaults, then stream kinds, card calls,
// and last the request tables, which would otherwise make a start or stop a Generic call.
void build() {
  for (uint16_t o = 0; o < kOrdinalLimit; ++o) {
    int n = deviceArgCount(o);
    g_infos[o].ordinal = o;
    g_infos[o].role = Role::Unknown;
    // A negative count means the library has no such ordinal. argc is unsigned, so 0 is stored and
    // ordinalInfo() asks for the count again.
    g_infos[o].argc = static_cast<uint8_t>(n < 0 ? 0 : n);
  }
  const Slot card = slot(Slot::Card, 2, 524);
  const Slot port = slot(Slot::Port, 2, 526);
  for (size_t i = 0; i < kKindCount; ++i) {
    const KindInfo& k = kKinds[i];
    uint16_t fam = static_cast<uint16_t>(k.kind);
    if (k.kind == kCardEventKind) {
      describe(k.registerOrd, Role::Register, fam, k.kind, {card, slot(Slot::Event)});
      // The other ordinals of this row are 0, and going on would describe ordinal 0 as a read.
      continue;
    }
    describe(k.registerOrd, Role::Register, fam, k.kind, {card, port, slot(Slot::Event)});
    describe(k.readOrd, Role::Read, fam, k.kind, {card, port, slot(Slot::Record)});
    describe(k.startOrd, Role::Start, fam, k.kind, {card, port});
    describe(k.stopOrd, Role::Stop, fam, k.kind, {card, port});
    if (k.queryOrd != 0) describe(k.queryOrd, Role::Query, fam, k.kind, {card, port, slot(Slot::State)});
  }
  // Device information: four u32 at the offsets where card management has them.
  auto out = [](uint16_t off) { return slot(Slot::Out32, 4, off, 4); };
  describe(ORD_LAST_ERROR_TEXT, Role::LastError, kLibraryFamily, 0, {slot(Slot::TextPtr)});
  describe(ORD_CARD_PREPARE, Role::Prepare, kLibraryFamily, 0, {card});
  describe(ORD_CARD_OPEN, Role::Open, kLibraryFamily, 0, {card, slot(Slot::Area, 0, 526)});
  describe(ORD_CARD_INFO, Role::Info, kLibraryFamily, 0, {card, out(528), out(532), out(536), out(540)});
  describe(ORD_CARD_CLOSE, Role::Close, kLibraryFamily, 0, {card});
  describe(164, Role::CardCount, kLibraryFamily, 0, {});

  const FamilyTable& cm = cardManagementTable();
  // Both subtype bounds are inclusive, and rows start at firstSubtype, hence the subtraction.
  for (uint16_t s = cm.firstSubtype; s <= cm.lastSubtype; ++s) describeRow(cm, cm.rows[s - cm.firstSubtype]);
  for (size_t i = 0; i < kFamilyTypeCount; ++i) {
    const FamilyTable* t = familyTable(kFamilyTypes[i]);
    for (uint16_t s = t->firstSubtype; s <= t->lastSubtype; ++s) describeRow(*t, t->rows[s - t->firstSubtype]);
  }
}

}  // namespace

// The first call builds the table, and threads arriving meanwhile wait for it. Every ordinal below
// the limit has an entry, so the argument count decides whether it exists.
const OrdinalInfo* ordinalInfo(uint16_t ordinal) {
  std::call_once(g_once, build);
  if (ordinal >= kOrdinalLimit || deviceArgCount(ordinal) < 0) return nullptr;
  return &g_infos[ordinal];
}

}  // namespace qiv::devsim
