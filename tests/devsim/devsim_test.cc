// The simulated device library through its exported entry points.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "core/families/family_tables.h"
#include "devsim/models.h"
#include "devsim/shapes.h"
#include "devsim/sim.h"
#include "tests/devsim/sim_library.h"

namespace qiv::devsim::test {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Devsim : public ::testing::Test {
 protected:
  // Loads a fresh copy of the library with this configuration.
  void load(const char* config = nullptr) {
    std::string err;
    ASSERT_TRUE(lib.load(config, &err)) << err;
  }
  void openCard(uint16_t card) { ASSERT_EQ(lib.open(card), 1) << lib.lastError(); }

  // Calls `ordinal` with arguments formed from the block the way the server
  // forms them from its tables: card and port, values read from their
  // offsets, areas as addresses of their offsets.
  int32_t callShaped(uint16_t ordinal, Block& b, uint16_t card, uint16_t port) {
    const OrdinalInfo* o = ordinalInfo(ordinal);
    if (o == nullptr) return -12345;
    uintptr_t a[kMaxDeviceArgs] = {};
    for (int i = 0; i < o->argc; ++i) {
      const Slot& s = o->args[i];
      switch (s.what) {
        case Slot::Card: a[i] = card; break;
        case Slot::Port: a[i] = port; break;
        case Slot::Value:
          a[i] = s.width == 1 ? b.bytes[s.offset] : s.width == 2 ? b.u16(s.offset) : b.u32(s.offset);
          break;
        case Slot::Area: case Slot::Out32: a[i] = b.at(s.offset); break;
        default: return -12345;
      }
    }
    switch (o->argc) {
      case 0: return lib.call(ordinal, {});
      case 1: return lib.call(ordinal, {a[0]});
      case 2: return lib.call(ordinal, {a[0], a[1]});
      case 3: return lib.call(ordinal, {a[0], a[1], a[2]});
      case 4: return lib.call(ordinal, {a[0], a[1], a[2], a[3]});
      case 5: return lib.call(ordinal, {a[0], a[1], a[2], a[3], a[4]});
      case 6: return lib.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5]});
      default: return lib.call(ordinal, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
    }
  }

  SimLibrary lib;
};

// ---- The library's face. --------------------------------------------------

TEST_F(Devsim, ExportsTheEntryPointsOfTheOrdinalListAndTheReplayRequest) {
  load();  // fails when an ordinal of the list has no entry point
  EXPECT_EQ(dlsym(lib.handle(), "DORUDI_13"), nullptr);
  EXPECT_EQ(dlsym(lib.handle(), "DORUDI_300"), nullptr);
  std::string cmd = "nm -D --defined-only '" + lib.path() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "nm is not available";
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char type = 0;
    char name[400];
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A') names.insert(name);
  }
  if (pclose(p) != 0 || names.empty()) GTEST_SKIP() << "nm could not list the symbols";
  std::set<std::string> expected = {"qiv_devsim_replay"};  // the simulated library's own (devsim/replay_entry.h)
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i)
    expected.insert("DORUDI_" + std::to_string(kDeviceOrdinals[i].ordinal));
  EXPECT_EQ(names, expected);
}

TEST(DevsimOrdinals, EveryOrdinalIsDescribedAndAgreesWithTheTables) {
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i) {
    const OrdinalInfo* o = ordinalInfo(kDeviceOrdinals[i].ordinal);
    ASSERT_NE(o, nullptr) << kDeviceOrdinals[i].ordinal;
    EXPECT_NE(o->role, Role::Unknown) << kDeviceOrdinals[i].ordinal;
    EXPECT_EQ(o->argc, kDeviceOrdinals[i].argCount) << kDeviceOrdinals[i].ordinal;
  }
  // An ordinal that several rows name is described by the first; all agree.
  auto check = [](const FamilyTable& t) {
    for (uint16_t s = t.firstSubtype; s <= t.lastSubtype; ++s) {
      const FamilyRow& r = t.rows[s - t.firstSubtype];
      if (r.op != OpDevice && r.op != OpDeviceAdjust) continue;
      const OrdinalInfo* o = ordinalInfo(r.ordinal);
      ASSERT_NE(o, nullptr);
      if (o->role != Role::Generic && o->role != Role::Statistics) continue;
      EXPECT_EQ(o->family, t.type) << r.ordinal;
      ASSERT_EQ(o->argc, r.argc) << r.ordinal;
      for (int k = 0; k < r.argc; ++k) {
        EXPECT_EQ(o->args[k].offset, r.args[k].value) << r.ordinal << " argument " << k;
        if (r.args[k].kind == ArgArea) {
          EXPECT_EQ(o->args[k].length, r.args[k].length) << r.ordinal;
        }
      }
    }
  };
  check(cardManagementTable());
  for (size_t i = 0; i < kFamilyTypeCount; ++i) check(*familyTable(kFamilyTypes[i]));
  EXPECT_EQ(ordinalInfo(38)->role, Role::Statistics);
  EXPECT_EQ(ordinalInfo(38)->lostOffset, 48);
  EXPECT_EQ(ordinalInfo(290)->lostOffset, 52);
  for (uint16_t ord : {151, 87, 107, 206}) EXPECT_EQ(ordinalInfo(ord)->lostOffset, 40) << ord;
}

// ---- Cards. ---------------------------------------------------------------

TEST_F(Devsim, DefaultCardsOpenReportTheirModelAndClose) {
  load();
  EXPECT_EQ(lib.call(164, {}), 4);  // the number of cards
  const uint32_t models[] = {32, 16, 8, 255};
  for (uint16_t card = 0; card < 4; ++card) {
    SCOPED_TRACE(card);
    EXPECT_EQ(lib.call(179, {card}), 1);
    uint8_t openArea[64] = {};
    EXPECT_EQ(lib.call(181, {card, SimLibrary::addr(openArea)}), 1);
    uint32_t v[4] = {};
    ASSERT_EQ(lib.call(177, {card, SimLibrary::addr(&v[0]), SimLibrary::addr(&v[1]),
                             SimLibrary::addr(&v[2]), SimLibrary::addr(&v[3])}),
              1);
    EXPECT_EQ(v[3], models[card]);
    EXPECT_EQ(v[0], 1000u + card);  // serial number
    EXPECT_NE(v[2], 0u);            // ports
    EXPECT_EQ(lib.call(181, {card, SimLibrary::addr(openArea)}), SIM_CARD_ALREADY_OPEN);
    EXPECT_TRUE(contains(lib.lastError(), "open already")) << lib.lastError();
    EXPECT_EQ(lib.close(card), 1);
    EXPECT_EQ(lib.close(card), SIM_CARD_NOT_OPEN);
    EXPECT_TRUE(contains(lib.lastError(), "card " + std::to_string(card) + " is not open"));
  }
}

TEST_F(Devsim, MissingCardsFailWithAReason) {
  load();
  for (uint16_t card : {4, 15, 16, 0xFFFF}) {
    SCOPED_TRACE(card);
    uint8_t area[64] = {};
    EXPECT_EQ(lib.call(179, {card}), SIM_NO_CARD);
    EXPECT_EQ(lib.call(181, {card, SimLibrary::addr(area)}), SIM_NO_CARD);
    EXPECT_EQ(lib.lastError(), "card " + std::to_string(card) +
                                   " does not exist (the simulated cards are: 0, 1, 2, 3)");
    EXPECT_EQ(lib.model(card), 0xFFFFFFFFu);
  }
}

TEST_F(Devsim, ConfiguredCardsReplaceTheDefaults) {
  load("card 5 42\ncard 9 255\nports 5 1 8\n");
  EXPECT_EQ(lib.call(164, {}), 2);
  EXPECT_EQ(lib.model(5), 42u);
  EXPECT_EQ(lib.model(9), 255u);
  EXPECT_EQ(lib.open(0), SIM_NO_CARD);
  EXPECT_TRUE(contains(lib.lastError(), "the simulated cards are: 5, 9"));
  openCard(5);
  EXPECT_EQ(lib.call(17, {5, 7}), 1);             // eight ports of kind 1 by the ports line
  EXPECT_EQ(lib.call(17, {5, 8}), SIM_NO_PORT);
  uint8_t rec[288];
  EXPECT_EQ(lib.call(85, {5, 5, SimLibrary::addr(rec)}), 1);  // model 42: six ports of kind 4
  EXPECT_EQ(lib.call(85, {5, 6, SimLibrary::addr(rec)}), SIM_NO_PORT);
}

TEST_F(Devsim, CallsOnAClosedCardFail) {
  load();
  Block b;
  EXPECT_EQ(callShaped(24, b, 0, 0), SIM_CARD_NOT_OPEN);
  EXPECT_EQ(lib.call(17, {0, 0}), SIM_CARD_NOT_OPEN);
  EXPECT_TRUE(contains(lib.lastError(), "card 0 is not open"));
  // Card-management calls work on a card that exists, open or not; what
  // they set before the open is gone once the card opens.
  Block s;
  s.bytes[528] = 5;
  EXPECT_EQ(callShaped(176, s, 0, 0), 1);
  openCard(0);
  EXPECT_EQ(callShaped(183, b, 0, 0), 1);
  EXPECT_EQ(b.u32(528), 0u);
}

// ---- Ports. ---------------------------------------------------------------

TEST_F(Devsim, PortsFollowTheModel) {
  load();
  for (uint16_t c = 0; c < 4; ++c) openCard(c);
  struct Case {
    uint16_t card, ordinal, port;
    int32_t result;
  } cases[] = {
      {0, 17, 3, 1},             // model 32: four ports of kind 1
      {0, 17, 4, SIM_NO_PORT},
      {0, 275, 0, SIM_NO_PORT},  // model 32 has no kind 2
      {1, 275, 2, 1},            // model 16: three ports of kind 2
      {1, 275, 3, SIM_NO_PORT},
      {2, 136, 1, 1},            // model 8: two ports of kind 3
      {2, 253, 0, SIM_NO_PORT},  // model 8 has no kind 20
      {0, 210, 0, 1},            // every model has a port of kind 7 and of kind 21
      {0, 231, 1, SIM_NO_PORT},
      {0, 111, 0, SIM_NO_PORT},  // kind 18 only on the pass-through model
      {3, 111, 3, 1},
      {3, 111, 4, SIM_NO_PORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib.call(c.ordinal, {c.card, c.port}), c.result) << c.ordinal << " " << c.card << "/" << c.port;
    if (c.result == SIM_NO_PORT) {
      EXPECT_TRUE(contains(lib.lastError(), "has no port " + std::to_string(c.port)));
    }
  }
  Block b;
  EXPECT_EQ(callShaped(24, b, 0, 4), SIM_NO_PORT);  // a setting of a missing port
  EXPECT_EQ(lib.lastError(), "card 0 (model 32) has no port 4 of kind 1 (it has 4)");
}

TEST_F(Devsim, NullAddressesAndEventsAreRefused) {
  load();
  openCard(0);
  EXPECT_EQ(lib.call(24, {0, 0, 0}), SIM_BAD_ARGUMENT);
  EXPECT_TRUE(contains(lib.lastError(), "null address")) << lib.lastError();
  EXPECT_EQ(lib.call(36, {0, 0, 0}), SIM_BAD_ARGUMENT);   // read into nowhere
  EXPECT_EQ(lib.call(46, {0, 0, 0}), SIM_BAD_ARGUMENT);   // register the null event
  EXPECT_TRUE(contains(lib.lastError(), "null event handle")) << lib.lastError();
  EXPECT_EQ(lib.call(264, {0, 0}), SIM_BAD_ARGUMENT);
  EXPECT_EQ(lib.call(173, {0}), SIM_BAD_ARGUMENT);
}

// ---- Streams. -------------------------------------------------------------

// Checks one record of `k` from (card, port) and that its sequence number is `seq`.
void expectRecord(const uint8_t* r, const KindInfo& k, uint16_t card, uint16_t port, uint32_t seq,
                  uint64_t* lastTime) {
  EXPECT_EQ(rd16(r + kRecSizeAt), k.recordSize);
  EXPECT_EQ(rd32(r + k.presenceOffset), kPresent);
  EXPECT_EQ(rd16(r + kRecCardAt), card);
  EXPECT_EQ(rd16(r + kRecPortAt), port);
  EXPECT_EQ(rd32(r + kRecKindAt), k.kind);
  ASSERT_EQ(rd32(r + kRecSeqAt), seq) << "kind " << k.kind << " port " << port;
  uint64_t t = rd64(r + kRecTimeAt);
  EXPECT_GE(t, *lastTime);
  *lastTime = t;
  for (uint32_t i = kRecPayloadAt; i < k.recordSize; ++i)
    if (r[i] != static_cast<uint8_t>(seq + i)) {
      ADD_FAILURE() << "payload byte " << i << " of record " << seq;
      break;
    }
}

// Reads until the presence field is 0; returns the records read.
int drain(SimLibrary& lib, const KindInfo& k, uint16_t card, uint16_t port, uint32_t* nextSeq,
          uint64_t* lastTime, int limit) {
  std::vector<uint8_t> rec(k.recordSize);
  int n = 0;
  while (n < limit) {
    std::fill(rec.begin(), rec.end(), 0xCC);
    EXPECT_EQ(lib.call(k.readOrd, {card, port, SimLibrary::addr(rec.data())}), 1);
    if (rd32(rec.data() + k.presenceOffset) == 0) break;
    expectRecord(rec.data(), k, card, port, (*nextSeq)++, lastTime);
    ++n;
  }
  return n;
}

TEST_F(Devsim, EveryStreamOfEveryDefaultCardDeliversInOrderWithoutGaps) {
  load("rate all 20000\nqueue 32768\n");  // 1.6 s of slack before a record is lost
  constexpr int kRecords = 30;
  for (uint16_t card = 0; card < 4; ++card) {
    openCard(card);
    uint32_t model = lib.model(card);
    for (size_t i = 0; i < kKindCount; ++i) {
      const KindInfo& k = kKinds[i];
      if (k.recordSize == 0) continue;
      for (uint16_t port = 0; port < modelPorts(model, k.kind); ++port) {
        SCOPED_TRACE(testing::Message() << "card " << card << " kind " << k.kind << " port " << port);
        Event ev;
        ASSERT_EQ(lib.call(k.registerOrd, {card, port, ev.h}), 1) << lib.lastError();
        ASSERT_EQ(lib.call(k.startOrd, {card, port}), 1);
        uint32_t next = 1;
        uint64_t lastTime = 0;
        int got = 0;
        while (got < kRecords) {
          ASSERT_TRUE(ev.wait()) << "no signal after " << got << " records";
          got += drain(lib, k, card, port, &next, &lastTime, kRecords - got);
          if (HasFatalFailure()) return;
        }
        EXPECT_EQ(lib.call(k.stopOrd, {card, port}), 1);
      }
    }
    EXPECT_EQ(lib.close(card), 1);
  }
}

TEST_F(Devsim, ReadWithNothingWaitingClearsOnlyThePresenceField) {
  load();
  openCard(3);
  for (uint32_t kind : {1u, 4u, 18u, 21u}) {
    const KindInfo& k = *kindInfo(kind);
    std::vector<uint8_t> rec(k.recordSize, 0xAB);
    ASSERT_EQ(lib.call(k.readOrd, {3, 0, SimLibrary::addr(rec.data())}), 1);
    for (uint32_t i = 0; i < k.recordSize; ++i) {
      bool presence = i >= k.presenceOffset && i < k.presenceOffset + 4;
      ASSERT_EQ(rec[i], presence ? 0 : 0xAB) << "kind " << kind << " byte " << i;
    }
  }
}

TEST_F(Devsim, QueryStopAndTheQueueAfterStop) {
  load("rate all 20000\nqueue 16\n");
  openCard(0);
  const KindInfo& k = *kindInfo(3);
  uint16_t state = 7;
  EXPECT_EQ(lib.call(k.queryOrd, {0, 1, SimLibrary::addr(&state)}), 1);
  EXPECT_EQ(state, 0);
  Event ev;
  ASSERT_EQ(lib.call(k.registerOrd, {0, 1, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 1}), 1);
  EXPECT_EQ(lib.call(k.startOrd, {0, 1}), 1);  // starting a running stream changes nothing
  EXPECT_EQ(lib.call(k.queryOrd, {0, 1, SimLibrary::addr(&state)}), 1);
  EXPECT_EQ(state, 1);
  ASSERT_TRUE(ev.wait());
  EXPECT_EQ(lib.call(k.stopOrd, {0, 1}), 1);
  EXPECT_EQ(lib.call(k.queryOrd, {0, 1, SimLibrary::addr(&state)}), 1);
  EXPECT_EQ(state, 0);
  // What was produced before the stop is still there to read.
  uint32_t next = 1;
  uint64_t lastTime = 0;
  EXPECT_GE(drain(lib, k, 0, 1, &next, &lastTime, 100), 1);
}

TEST_F(Devsim, StatisticsReportTheRecordsLostOnAFullQueue) {
  load("rate all 20000\nqueue 8\n");
  openCard(3);  // the pass-through card has every kind
  struct Case {
    uint32_t kind;
    uint16_t statsOrd;
    uint32_t lostAt;  // in the answer area
  } cases[] = {{1, 38, 48}, {2, 290, 52}, {3, 151, 40}, {4, 87, 40}, {5, 107, 40}, {6, 206, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const KindInfo& k = *kindInfo(c.kind);
    Event ev;
    ASSERT_EQ(lib.call(k.registerOrd, {3, 2, ev.h}), 1);
    ASSERT_EQ(lib.call(k.startOrd, {3, 2}), 1);
    Block b;
    uint32_t lost = 0;
    for (int waits = 0; lost == 0; ++waits) {
      ASSERT_LT(waits, 100000) << "nothing was lost";
      ASSERT_TRUE(ev.wait());
      ASSERT_EQ(lib.call(c.statsOrd, {3, 2, b.at(528)}), 1);
      lost = b.u32(528 + c.lostAt);
    }
    const uint32_t produced = b.u32(528), delivered = b.u32(532), queued = b.u32(536);
    EXPECT_EQ(queued, 8u);
    EXPECT_EQ(b.u32(540), 8u);  // capacity
    EXPECT_EQ(b.u32(544), 1u);  // started
    EXPECT_EQ(b.u32(548), 20000u);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(produced, queued + lost);
    EXPECT_EQ(b.u32(528 + 64), 0u);  // nothing written past the answer
    // The queue kept the oldest records; the first one read after them
    // shows the loss as a gap in the sequence.
    std::vector<uint8_t> rec(k.recordSize);
    for (uint32_t seq = 1; seq <= 8; ++seq) {
      ASSERT_EQ(lib.call(k.readOrd, {3, 2, SimLibrary::addr(rec.data())}), 1);
      ASSERT_EQ(rd32(rec.data() + kRecSeqAt), seq);
    }
    ASSERT_TRUE(ev.wait());
    ASSERT_EQ(lib.call(k.readOrd, {3, 2, SimLibrary::addr(rec.data())}), 1);
    if (rd32(rec.data() + k.presenceOffset) != 0) {
      EXPECT_GE(rd32(rec.data() + kRecSeqAt), 9u + lost);
    }
    EXPECT_EQ(lib.call(k.stopOrd, {3, 2}), 1);
  }
}

TEST_F(Devsim, DrainModeHandsOutARecordForEveryRead) {
  load("rate all drain\nqueue 4\n");
  openCard(0);
  const KindInfo& k = *kindInfo(1);
  Event ev;
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  ASSERT_TRUE(ev.wait());  // the start says that records are there
  uint32_t next = 1;
  uint64_t lastTime = 0;
  EXPECT_EQ(drain(lib, k, 0, 0, &next, &lastTime, 5000), 5000);
  Block b;
  ASSERT_EQ(lib.call(38, {0, 0, b.at(528)}), 1);
  EXPECT_EQ(b.u32(528), 5000u);
  EXPECT_EQ(b.u32(532), 5000u);
  EXPECT_EQ(b.u32(576), 0u);
  EXPECT_EQ(lib.call(k.stopOrd, {0, 0}), 1);
  EXPECT_EQ(drain(lib, k, 0, 0, &next, &lastTime, 10), 0);
}

TEST_F(Devsim, ACardClosedAndOpenedAgainStartsAfresh) {
  load("rate all 20000\n");
  openCard(0);
  const KindInfo& k = *kindInfo(1);
  Event ev;
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  ASSERT_TRUE(ev.wait());
  Block b;
  b.bytes[528] = 9;
  ASSERT_EQ(callShaped(29, b, 0, 0), 1);
  ASSERT_EQ(lib.close(0), 1);
  openCard(0);
  uint16_t state = 7;
  EXPECT_EQ(lib.call(k.queryOrd, {0, 0, SimLibrary::addr(&state)}), 1);
  EXPECT_EQ(state, 0);
  uint32_t next = 1;
  uint64_t lastTime = 0;
  EXPECT_EQ(drain(lib, k, 0, 0, &next, &lastTime, 10), 0);
  Block g;
  ASSERT_EQ(callShaped(24, g, 0, 0), 1);
  EXPECT_EQ(g.u16(528), 0);  // the setting went with the close
  // The sequence starts again at 1; the old event is forgotten.
  Event ev2;
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev2.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  ASSERT_TRUE(ev2.wait());
  EXPECT_GE(drain(lib, k, 0, 0, &next, &lastTime, 5), 1);
}

// ---- The card's event stream (kind 17). -----------------------------------

TEST_F(Devsim, CardEventIsSignalledFromTimeToTime) {
  load("card-event 10\n");
  openCard(1);
  Event ev;
  ASSERT_EQ(lib.call(264, {1, ev.h}), 1);
  EXPECT_TRUE(ev.wait());
  EXPECT_TRUE(ev.wait());
}

TEST_F(Devsim, CardEventIsSignalledByACardSettingOnly) {
  load("card-event 0\n");
  openCard(0);
  Event ev;
  ASSERT_EQ(lib.call(264, {0, ev.h}), 1);
  Block b;
  struct Case {
    uint16_t ordinal;
    bool signals;
  } cases[] = {
      {72, true},    // family 16: two values
      {263, true},   // family 17: a value
      {16, true},    // family 19: an area and a value
      {176, true},   // card management: two values
      {71, false},   // family 16: an area only
      {29, false},   // a port setting
      {262, false},  // family 17: areas only
  };
  for (const Case& c : cases) {
    ASSERT_EQ(callShaped(c.ordinal, b, 0, 0), 1) << c.ordinal;
    // The signal is made inside the call, so it is there when the call returns.
    EXPECT_EQ(port::waitEvent(ev.h, 0) == port::kWaitSignalled, c.signals) << c.ordinal;
  }
}

// ---- Settings. ------------------------------------------------------------

TEST_F(Devsim, ASettingIsReadBackWhereTheShapesPairUp) {
  load();
  openCard(0);
  openCard(3);
  struct Case {
    uint16_t card, port;
    uint16_t set, get;
    std::vector<uint16_t> values;  // offsets of the u16 values that the set passes
  } cases[] = {
      {0, 2, 29, 24, {528}},                 // family 1: u16 528 read back by area 528
      {0, 1, 32, 42, {528, 530, 532}},       // three values, one area
      {0, 3, 47, 40, {530}},                 // byte 530, read back by the area at 530
      {3, 1, 296, 278, {528, 530}},          // family 2: u32 528
      {0, 0, 76, 79, {528, 530, 532, 534}},  // family 4: two u32
      {0, 0, 248, 71, {526, 528, 530, 532, 534}},  // family 16, card level
      {0, 0, 16, 14, {2574}},                // family 19: u16 2574 read back by area 2574
      {0, 0, 176, 183, {528, 530, 532, 534}},      // card management, u32 528 and 532
      {0, 0, 162, 163, {524, 526}},          // no card: library-wide
  };
  uint16_t v = 0x1111;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Block s;
    for (uint16_t off : c.values) {
      s.bytes[off] = static_cast<uint8_t>(v);
      s.bytes[off + 1] = static_cast<uint8_t>(v >> 8);
      v = static_cast<uint16_t>(v + 0x0101);
    }
    ASSERT_EQ(callShaped(c.set, s, c.card, c.port), 1) << lib.lastError();
    Block g;
    ASSERT_EQ(callShaped(c.get, g, c.card, c.port), 1) << lib.lastError();
    const OrdinalInfo* set = ordinalInfo(c.set);
    for (uint16_t off : c.values) {
      // A byte-wide value keeps only its low byte.
      bool byteWide = false;
      for (int i = 0; i < set->argc; ++i)
        byteWide |= set->args[i].what == Slot::Value && set->args[i].offset == off && set->args[i].width == 1;
      if (byteWide) {
        EXPECT_EQ(g.bytes[off], s.bytes[off]) << off;
      } else {
        EXPECT_EQ(g.u16(off), s.u16(off)) << off;
      }
    }
  }
  // Another port, another card: their own settings, still unset.
  Block g;
  ASSERT_EQ(callShaped(24, g, 0, 0), 1);  // port 2 has a value at 528
  EXPECT_EQ(g.u16(528), 0);
  ASSERT_EQ(callShaped(71, g, 3, 0), 1);
  EXPECT_EQ(g.u16(526), 0);
}

// Every device call of the request tables writes only into its own areas,
// each within its length (64 bytes where the tables leave it open).
TEST_F(Devsim, NoCallWritesOutsideItsAreas) {
  load();
  openCard(3);
  auto check = [&](const FamilyTable& t) {
    for (uint16_t s = t.firstSubtype; s <= t.lastSubtype; ++s) {
      const FamilyRow& r = t.rows[s - t.firstSubtype];
      if (r.ordinal == 0 || r.op == OpOpenCard || r.op == OpCloseCard) continue;
      SCOPED_TRACE(testing::Message() << "type " << t.type << " subtype " << s << " ordinal " << r.ordinal);
      std::vector<bool> mayChange(kBlock, false);
      for (int i = 0; i < r.argc; ++i) {
        if (r.args[i].kind != ArgArea) continue;
        uint32_t len = r.args[i].length != 0 ? r.args[i].length : std::min<uint32_t>(64, kBlock - r.args[i].value);
        for (uint32_t j = 0; j < len; ++j) mayChange[r.args[i].value + j] = true;
      }
      Block b;
      std::memset(b.bytes, 0xEE, kBlock);
      Block before = b;
      int32_t result = callShaped(r.ordinal, b, 3, 0);
      if (r.op == OpAnswerAt524) {
        EXPECT_EQ(result, 4);
      } else {
        EXPECT_EQ(result, 1) << lib.lastError();
      }
      for (uint32_t j = 0; j < kBlock; ++j)
        if (!mayChange[j] && b.bytes[j] != before.bytes[j]) {
          ADD_FAILURE() << "byte " << j << " changed";
          break;
        }
    }
  };
  check(cardManagementTable());
  for (size_t i = 0; i < kFamilyTypeCount; ++i) check(*familyTable(kFamilyTypes[i]));
}

// ---- Fault injection. -----------------------------------------------------

TEST_F(Devsim, InjectedFaults) {
  load("fail-open 1 77\nrefuse-register 0 1 4 88\nrefuse-register 2 * 17\nfail-call 38 -3\nslow 24 300\n");
  EXPECT_EQ(lib.open(1), 77);
  EXPECT_EQ(lib.lastError(), "card 1 cannot be opened: a fault set by the simulator's configuration");
  openCard(0);
  openCard(2);
  Event ev;
  EXPECT_EQ(lib.call(93, {0, 1, ev.h}), 88);
  EXPECT_TRUE(contains(lib.lastError(), "registration of kind 4 on card 0 port 1 was refused"));
  EXPECT_EQ(lib.call(93, {0, 0, ev.h}), 1);
  EXPECT_EQ(lib.call(46, {0, 1, ev.h}), 1);
  EXPECT_EQ(lib.call(264, {2, ev.h}), SIM_INJECTED);
  EXPECT_EQ(lib.call(264, {0, ev.h}), 1);
  Block b;
  EXPECT_EQ(callShaped(38, b, 0, 0), -3);
  EXPECT_EQ(lib.lastError(), "ordinal 38 failed: a fault set by the simulator's configuration");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(callShaped(24, b, 0, 0), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(Devsim, AnUnusableConfigurationFailsEveryCallAndSaysWhy) {
  load("card 0 32\nqueue many\n");
  EXPECT_EQ(lib.open(0), SIM_BAD_CONFIG);
  std::string e = lib.lastError();
  EXPECT_TRUE(contains(e, "devsim.conf: line 2: the queue size must be a number")) << e;
  EXPECT_EQ(lib.call(164, {}), SIM_BAD_CONFIG);
}

TEST(DevsimConfigFile, AMissingFileFailsEveryCall) {
  SimLibrary lib;
  std::string err;
  ASSERT_TRUE(lib.load(nullptr, &err, "/nonexistent/devsim.conf")) << err;
  EXPECT_EQ(lib.open(0), SIM_BAD_CONFIG);
  EXPECT_EQ(lib.lastError(),
            "configuration file /nonexistent/devsim.conf (from QIV_DEVSIM_CONFIG): No such file or directory");
}

}  // namespace
}  // namespace qiv::devsim::test
