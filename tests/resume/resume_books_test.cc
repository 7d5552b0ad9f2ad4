// The books of a resuming session: what each request does to them, as the
// server's own rules have it (which answers open or close a card, when the
// server closes a given event, what a stream's start, stop and release
// leave), and the values handed out for gifts. Plain data, no server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "client/resume_internal.h"
#include "core/channel/request_block.h"
#include "port/port.h"

namespace qiv::client {
namespace {

// One request and its answer, taken into the books.
struct Request {
  uint16_t type, subtype, card, port;
  uint32_t at528 = 0, at532 = 0;  // the event value, or kind and wanted value
  int32_t result = RES_OK;
  uint32_t at548 = 0;             // a batch read's records left
};

class Books : public ::testing::Test {
 protected:
  Books() : b(std::make_unique<ResumeBooks>()) { std::memset(block, 0, sizeof block); }
  ~Books() override { clearBooks(*b); }

  void take(const Request& r) {
    std::memset(block, 0, sizeof block);
    RequestBlock q{block};
    q.setU16(kOffType, r.type);
    q.setU16(kOffSubtype, r.subtype);
    q.setU16(kOffCard, r.card);
    q.setU16(kOffPort, r.port);
    q.setU32(528, r.at528);
    q.setU32(532, r.at532);
    q.setU32(548, r.at548);
    noteAnswer(*b, shapeOf(r.type, r.subtype), q, q, r.result);
  }
  StreamBook* stream(uint16_t kind, uint16_t card, uint16_t port) {
    return streamBook(*b, kind, card, port, false);
  }
  uint32_t holders(uint32_t stable) {
    GiftBook* g = giftOf(*b, stable);
    return g ? g->holders : 0;
  }

  std::unique_ptr<ResumeBooks> b;
  uint8_t block[kRequestBlockSize];
};

TEST_F(Books, ACardIsHeldByTheAnswersThatOpenItAndLetGoByThoseThatCloseIt) {
  struct Case {
    const char* what;
    int32_t openResult;
    bool closeFirst;
    int32_t closeResult;
    bool held;
  } cases[] = {
      {"opened", RES_OK, false, 0, true},
      {"already open is held", RES_ALREADY_OPEN, false, 0, true},
      {"busy books open nothing", RES_BUSY, false, 0, false},
      {"a device error opens nothing", 100, false, 0, false},
      {"closed", RES_OK, true, RES_OK, false},
      {"not open: nothing closed", RES_OK, true, RES_NOT_OPEN, true},
      {"busy books close nothing", RES_OK, true, RES_BUSY, true},
      {"a device's close error still closes it", RES_OK, true, 101, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearBooks(*b);
    take({0, 10, 2, 0, 0, 0, c.openResult});
    take({1, 15, 2, 0});  // a start on the card
    if (c.closeFirst) take({0, 12, 2, 0, 0, 0, c.closeResult});
    EXPECT_EQ(b->cards[2].open, c.held);
    EXPECT_EQ(stream(1, 2, 0) != nullptr, c.held || !c.closeFirst);
  }
  take({0, 10, 16, 0});  // no card 16 can be open
  EXPECT_EQ(stream(1, 16, 0), nullptr);
}

TEST_F(Books, GiftsLiveWhileAStreamHoldsThemAsTheServerKeepsThem) {
  const uint32_t g1 = addGift(*b, port::createEvent(nullptr), 0x80000401);
  const uint32_t g2 = addGift(*b, port::createEvent(nullptr), 0x80000402);
  const uint32_t g3 = addGift(*b, port::createEvent(nullptr), 0x80000403);
  const size_t handles = port::openHandleCount();
  take({0, 10, 0, 0});
  take({1, 27, 0, 0, g1});  // kind 1 port 0
  take({4, 9, 0, 0, g1});   // kind 4 port 0: the same event for a second stream
  EXPECT_EQ(holders(g1), 2u);
  take({1, 27, 0, 0, g2});  // the kind-1 stream takes another event
  EXPECT_EQ(holders(g1), 1u);
  EXPECT_EQ(stream(1, 0, 0)->gift, g2);
  take({1, 27, 0, 0, g2});  // the value it holds already: nothing changes
  EXPECT_EQ(holders(g2), 1u);
  take({1, 27, 0, 9, g3, 0, RES_NOT_OPEN});  // refused, held by nothing: the server closed it
  EXPECT_EQ(giftOf(*b, g3), nullptr);
  EXPECT_EQ(port::openHandleCount(), handles - 1);
  take({4, 9, 0, 9, g1, 0, RES_NOT_OPEN});  // refused, but still held: kept
  EXPECT_EQ(holders(g1), 1u);
  take({0, 12, 0, 0});  // the close lets every stream of the card go, and their events
  EXPECT_EQ(giftOf(*b, g1), nullptr);
  EXPECT_EQ(giftOf(*b, g2), nullptr);
  EXPECT_EQ(port::openHandleCount(), handles - 3);
}

TEST_F(Books, APassThroughCardKeepsTheEventWhateverItsDeviceAnswered) {
  b->cards[3] = CardBook{true, true, 255};
  const uint32_t g = addGift(*b, port::kNullHandle, 0x80000801);
  take({1, 27, 3, 0, g, 0, 103});  // the device refused it, and keeps it registered
  ASSERT_NE(stream(1, 3, 0), nullptr);
  EXPECT_EQ(stream(1, 3, 0)->gift, g);
  EXPECT_EQ(holders(g), 1u);
}

TEST_F(Books, StartsStopsReadsAndReleasesOfAStream) {
  take({0, 10, 0, 0});
  take({1, 15, 0, 1});
  ASSERT_NE(stream(1, 0, 1), nullptr);
  EXPECT_TRUE(stream(1, 0, 1)->started);
  EXPECT_FALSE(stream(1, 0, 1)->quiet);
  take({1, 17, 0, 1, 0, 0, RES_STREAM_STATE});  // a refused stop changes nothing
  EXPECT_TRUE(stream(1, 0, 1)->started);
  take({1, 17, 0, 1});
  EXPECT_FALSE(stream(1, 0, 1)->started);
  EXPECT_FALSE(stream(1, 0, 1)->quiet);  // records may still wait in the ring
  take({kTypeReadRecords, 0, 0, 1, 1, 0, RES_OK, 3});  // read, three left
  EXPECT_FALSE(stream(1, 0, 1)->quiet);
  take({kTypeReadRecords, 0, 0, 1, 1, 0, RES_OK, 0});  // read empty, stopped
  EXPECT_TRUE(stream(1, 0, 1)->quiet);

  take({7, 10, 2, 0});  // kind 7 on a card never opened: made on demand
  ASSERT_NE(stream(7, 2, 0), nullptr);
  EXPECT_TRUE(stream(7, 2, 0)->onDemand);
  take({7, 12, 2, 0, 0, 0, RES_STREAM_STATE});  // stop-and-release releases whatever the stop said
  EXPECT_EQ(stream(7, 2, 0), nullptr);

  take({17, 1, 0, 7, 0});  // the card event stream: port 0 whatever 526 holds
  EXPECT_NE(stream(17, 0, 0), nullptr);
}

TEST_F(Books, RingSizesAndWakeFillsThatTheServerGave) {
  take({kTypeRingCapacity, kSubtypeRingSize, 0, 0, 4, 2048});
  take({kTypeRingCapacity, kSubtypeRingSize, 0, 0, 4, 0});  // 0 only asks
  take({kTypeRingCapacity, kSubtypeRingSize, 0, 0, 4, 99999, RES_RING_SIZE});
  take({kTypeRingCapacity, kSubtypeWakeFill, 0, 0, 4, 16});
  ASSERT_NE(stream(4, 0, 0), nullptr);
  EXPECT_EQ(stream(4, 0, 0)->ringRecords, 2048u);
  EXPECT_EQ(stream(4, 0, 0)->wakeFill, 16u);
}

// A ring the caller mapped is mapped again at a resume; a refused map
// request (a pass-through card, no subscription) maps nothing.
TEST_F(Books, ARingIsBookedAsMappedOnlyWhenTheServerMappedIt) {
  take({1, 15, 0, 0});
  take({kTypeMapRing, 0, 0, 0, 1, 0, RES_NOT_OPEN});
  take({kTypeMapRing, 0, 0, 0, 1, 0, RES_UNKNOWN_REQUEST});
  ASSERT_NE(stream(1, 0, 0), nullptr);
  EXPECT_FALSE(stream(1, 0, 0)->mapped);
  take({kTypeMapRing, 0, 0, 0, 1});
  EXPECT_TRUE(stream(1, 0, 0)->mapped);
  take({kTypeMapRing, 0, 0, 3, 4});  // kind from 528, as the ring requests
  ASSERT_NE(stream(4, 0, 3), nullptr);
  EXPECT_TRUE(stream(4, 0, 3)->mapped);
  EXPECT_EQ(stream(4, 0, 3)->mapSubtype, kSubtypeMapPlain);
  // The layout mapped is the one a restore asks for.
  take({kTypeMapRing, kSubtypeMapStamped, 0, 3, 4});
  EXPECT_EQ(stream(4, 0, 3)->mapSubtype, kSubtypeMapStamped);
}

TEST_F(Books, HandedOutGiftValuesStayUniqueAndAreTranslated) {
  const uint32_t first = addGift(*b, port::kNullHandle, 0x80000401);
  EXPECT_EQ(first, 0x80000401u);  // as the server gave it, while nothing clashes
  giftOf(*b, first)->current = 0x80000C07;  // given again to a new server
  // The new server hands a later gift the value the caller holds for the first.
  const uint32_t second = addGift(*b, port::kNullHandle, 0x80000401);
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(second & 0x80000000u, 0x80000000u);
  EXPECT_EQ(serverValueOf(*b, first), 0x80000C07u);
  EXPECT_EQ(serverValueOf(*b, second), 0x80000401u);
  EXPECT_EQ(serverValueOf(*b, 0x1234u), 0x1234u);  // not a gift of the books: as it is
  EXPECT_EQ(serverValueOf(*b, 0u), 0u);
}

TEST_F(Books, FullTablesMakeNothingMore) {
  for (int i = 0; i < kBookStreams; ++i) ASSERT_NE(streamBook(*b, 1, 0, static_cast<uint16_t>(i), true), nullptr);
  EXPECT_EQ(streamBook(*b, 1, 1, 0, true), nullptr);
  EXPECT_NE(streamBook(*b, 1, 0, 5, true), nullptr);  // one that is there is still found
  for (int i = 0; i < kBookGifts; ++i) ASSERT_NE(addGift(*b, port::kNullHandle, 0x80000000u | (i + 1)), 0u);
  EXPECT_EQ(addGift(*b, port::kNullHandle, 0x80100000u), 0u);
}

TEST(RequestShapes, TheTablesSayWhatARequestDoesToTheBooks) {
  struct Case {
    uint16_t type, subtype;
    BookOp op;
    uint16_t kind;
    bool portZero;
  } cases[] = {
      {0, 10, BookOp::OpenCard, 0, false},       {0, 12, BookOp::CloseCard, 0, false},
      {0, 11, BookOp::None, 0, false},           {1, 27, BookOp::SetEvent, 1, false},
      {1, 15, BookOp::Start, 1, false},          {1, 17, BookOp::Stop, 1, false},
      {1, 19, BookOp::Read, 1, false},           {1, 6, BookOp::None, 1, false},
      {7, 9, BookOp::EnsureSetEvent, 7, false},  {7, 10, BookOp::EnsureStart, 7, false},
      {7, 12, BookOp::StopRelease, 7, false},    {17, 1, BookOp::SetEvent, 17, true},
      {kTypeReadRecords, 0, BookOp::BatchRead, 0, false}, {kTypeReadRecords, 1, BookOp::BatchRead, 0, false},
      {kTypeReadRecords, 2, BookOp::None, 0, false},
      {kTypeRingCapacity, 0, BookOp::RingSize, 0, false},
      {kTypeRingCapacity, 1, BookOp::WakeFill, 0, false},
      {kTypeMapRing, 0, BookOp::MapRing, 0, false},  {kTypeMapRing, 1, BookOp::MapRing, 0, false},
      {kTypeMapRing, 2, BookOp::None, 0, false},
      {kTypeSessionResumed, 0, BookOp::None, 0, false}, {kTypeServerClock, 0, BookOp::None, 0, false},
      {9, 0, BookOp::None, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.subtype));
    RequestShape s = shapeOf(c.type, c.subtype);
    EXPECT_EQ(s.op, c.op);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.portZero, c.portZero);
    EXPECT_EQ(s.eventAt != 0, c.op == BookOp::SetEvent || c.op == BookOp::EnsureSetEvent);
  }
}

}  // namespace
}  // namespace qiv::client
