// The ordinal table of the device binding against the tables that call the
// ordinals: the request families, the card-management pass-through rows, the
// stream kind table and the calls with a role of their own. Compared both
// ways, with each ordinal's argument count, so none can drift from the others.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/devicelib/devicelib.h"
#include "core/families/family_tables.h"
#include "core/streams/streams.h"

namespace qiv {
namespace {

// ordinal -> every argument count some caller uses, and who
struct Uses {
  std::set<int> counts;
  std::string who;
};

void note(std::map<uint16_t, Uses>& m, uint16_t ordinal, int argc, const std::string& who) {
  Uses& u = m[ordinal];
  u.counts.insert(argc);
  u.who += who + " ";
}

std::map<uint16_t, Uses> derivedOrdinals() {
  std::map<uint16_t, Uses> m;
  auto fromTable = [&](const FamilyTable& t) {
    for (uint16_t s = t.firstSubtype; s <= t.lastSubtype; s++) {
      const FamilyRow& r = t.rows[s - t.firstSubtype];
      if (r.ordinal != 0)
        note(m, r.ordinal, r.argc, "type " + std::to_string(t.type) + "/" + std::to_string(s));
    }
  };
  for (size_t i = 0; i < kFamilyTypeCount; i++) fromTable(*familyTable(kFamilyTypes[i]));
  fromTable(cardManagementTable());

  for (StreamKind kind : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 17u, 18u, 20u, 21u}) {
    const StreamKindInfo* k = streamKindInfo(kind);
    EXPECT_NE(k, nullptr) << "kind " << kind;
    if (k == nullptr) continue;
    std::string who = "kind " + std::to_string(kind);
    // A card's event stream registers with (card, event); the others with (card, port, event).
    if (k->registerOrd) note(m, k->registerOrd, kind == 17 ? 2 : 3, who + " register");
    if (k->readOrd) note(m, k->readOrd, 3, who + " read");
    if (k->startOrd) note(m, k->startOrd, 2, who + " start");
    if (k->stopOrd) note(m, k->stopOrd, 2, who + " stop");
    if (k->queryOrd) note(m, k->queryOrd, 3, who + " query");
  }
  // Calls outside the tables: the last error text and the open/close sequence.
  note(m, ORD_LAST_ERROR_TEXT, 1, "last error text");
  note(m, ORD_CARD_PREPARE, 1, "open-card");
  note(m, ORD_CARD_OPEN, 2, "open-card");
  note(m, ORD_CARD_INFO, 5, "open-card");
  note(m, ORD_CARD_CLOSE, 1, "close-card");
  note(m, ORD_CARD_EVENT_REGISTER, 2, "open-card");
  return m;
}

TEST(DeviceOrdinals, TableIsAscendingWithEachOrdinalOnce) {
  ASSERT_GT(kDeviceOrdinalCount, 0u);
  for (size_t i = 1; i < kDeviceOrdinalCount; i++)
    EXPECT_LT(kDeviceOrdinals[i - 1].ordinal, kDeviceOrdinals[i].ordinal) << "at " << i;
  EXPECT_GE(kDeviceOrdinals[0].ordinal, 9);
  EXPECT_LE(kDeviceOrdinals[kDeviceOrdinalCount - 1].ordinal, kMaxOrdinal);
  for (size_t i = 0; i < kDeviceOrdinalCount; i++)
    EXPECT_LE(kDeviceOrdinals[i].argCount, kMaxDeviceArgs) << kDeviceOrdinals[i].ordinal;
}

TEST(DeviceOrdinals, MatchTheCallersBothWays) {
  std::map<uint16_t, Uses> derived = derivedOrdinals();
  // Every caller uses one argument count per ordinal.
  for (const auto& [ord, u] : derived)
    EXPECT_EQ(u.counts.size(), 1u) << "ordinal " << ord << " called with different counts by "
                                   << u.who;

  std::map<uint16_t, int> bound;
  for (size_t i = 0; i < kDeviceOrdinalCount; i++)
    bound[kDeviceOrdinals[i].ordinal] = kDeviceOrdinals[i].argCount;

  for (const auto& [ord, u] : derived) {
    auto it = bound.find(ord);
    if (it == bound.end()) {
      ADD_FAILURE() << "ordinal " << ord << " is called (" << u.who << ") but not bound";
      continue;
    }
    EXPECT_EQ(it->second, *u.counts.begin()) << "ordinal " << ord << " (" << u.who << ")";
  }
  for (const auto& [ord, argc] : bound)
    EXPECT_TRUE(derived.count(ord)) << "ordinal " << ord << " is bound but nothing calls it";
  EXPECT_EQ(derived.size(), 224u);
}

TEST(DeviceOrdinals, ArgCountLookup) {
  for (size_t i = 0; i < kDeviceOrdinalCount; i++)
    EXPECT_EQ(deviceArgCount(kDeviceOrdinals[i].ordinal), kDeviceOrdinals[i].argCount);
  std::set<uint16_t> known;
  for (size_t i = 0; i < kDeviceOrdinalCount; i++) known.insert(kDeviceOrdinals[i].ordinal);
  for (uint32_t o = 0; o <= 0xFFFF; o++)
    if (!known.count(static_cast<uint16_t>(o))) {
      ASSERT_EQ(deviceArgCount(static_cast<uint16_t>(o)), -1) << o;
    }
  EXPECT_EQ(deviceArgCount(164), 0);  // a call without arguments is still bound
  EXPECT_EQ(deviceArgCount(191), 7);
}

}  // namespace
}  // namespace qiv
