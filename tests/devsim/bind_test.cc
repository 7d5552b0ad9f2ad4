// The built device library as the server binds it: every ordinal by name,
// then called through the server's own binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/devicelib/devicelib.h"
#include "core/streams/streams.h"
#include "devsim/models.h"
#include "devsim/sim.h"
#include "port/port.h"

namespace qiv::devsim {
namespace {

TEST(DevsimBinding, TheServerBindsEveryOrdinalAndCallsThem) {
  unsetenv(kConfigVariable);  // the built-in cards
  char err[600] = "";
  ASSERT_TRUE(bindDeviceLibrary(QIV_DEVSIM_LIBRARY, err, sizeof err)) << err;
  EXPECT_NE(std::string(deviceLibraryPath()).find("libdorudi.so"), std::string::npos);

  uint8_t area[64] = {};
  device(ORD_CARD_PREPARE, 0);
  ASSERT_EQ(device(ORD_CARD_OPEN, 0, addr(area)), 1);
  uint32_t info[4] = {};
  ASSERT_EQ(device(ORD_CARD_INFO, 0, addr(&info[0]), addr(&info[1]), addr(&info[2]), addr(&info[3])), 1);
  EXPECT_EQ(info[3], 32u);

  port::Handle ev = port::createEvent(nullptr);
  ASSERT_EQ(device(46, 0, 0, ev), 1);
  ASSERT_EQ(device(17, 0, 0), 1);
  EXPECT_EQ(port::waitEvent(ev, 10000), port::kWaitSignalled);  // the library shares our handles
  uint8_t rec[54] = {};
  ASSERT_EQ(device(36, 0, 0, addr(rec)), 1);
  EXPECT_NE(rec[4], 0);
  EXPECT_EQ(device(34, 0, 0), 1);

  EXPECT_EQ(device(ORD_CARD_OPEN, 6, addr(area)), SIM_NO_CARD);
  const char* text = nullptr;
  ASSERT_EQ(device(ORD_LAST_ERROR_TEXT, addr(&text)), 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "card 6 does not exist (the simulated cards are: 0, 1, 2, 3)");
  EXPECT_EQ(device(ORD_CARD_CLOSE, 0), 1);
  port::closeHandle(ev);
}

// The device and the server describe the stream kinds alike.
TEST(DevsimBinding, KindTablesAgree) {
  for (size_t i = 0; i < kKindCount; ++i) {
    const KindInfo& d = kKinds[i];
    const StreamKindInfo* s = streamKindInfo(d.kind);
    ASSERT_NE(s, nullptr) << d.kind;
    EXPECT_EQ(s->recordSize, d.recordSize) << d.kind;
    EXPECT_EQ(s->presenceOffset, d.presenceOffset) << d.kind;
    EXPECT_EQ(s->registerOrd, d.registerOrd) << d.kind;
    EXPECT_EQ(s->readOrd, d.readOrd) << d.kind;
    EXPECT_EQ(s->startOrd, d.startOrd) << d.kind;
    EXPECT_EQ(s->stopOrd, d.stopOrd) << d.kind;
    EXPECT_EQ(s->queryOrd, d.queryOrd) << d.kind;
  }
}

}  // namespace
}  // namespace qiv::devsim
