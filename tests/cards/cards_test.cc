// Card sessions: the card-open books and the card-management requests,
// driven in-process against the device library test double.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "core/channel/card_books.h"
#include "core/channel/card_management.h"
#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/support/device_double.h"

namespace qiv {
namespace {

// Sends card requests straight to serveCardManagement on blocks held in this process, then checks
// the answer, the calls that reached the device double, and the card books and stream tables. The
// fixture's request() writes the block, open() and close() go through it, and one block per client
// id is kept for the whole test. Clients A and B share the same books, so SetUp resets these and
// TearDown closes both clients' cards. Tests that edit the record table directly hold cardMutex
// meanwhile and reset the books themselves, since TearDown knows nothing of their made-up clients.
constexpr uint32_t A = 1001, B = 1002;

// A fresh server state per test: empty books and tables, a scripted device
// whose ordinal 177 reports the model code the test chose for each card.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(streamsInit());
    ASSERT_TRUE(cardBooksInit());
    cardBooksReset();
    // Model 8 is the default. The callback below reads models_ at each call, so a test can change
    // a card's model between two opens.
    models_.fill(8);
    device_.onCall(ORD_CARD_INFO, [this](const DevArg* a, int n) {
      uint16_t card = static_cast<uint16_t>(a[0]);
      // Writes 101 to 104 into the four outputs; the next line then replaces the fourth with the
      // model code. A card above 15 gets model 0, which keeps the index inside models_.
      for (int i = 1; i < 5; ++i) *reinterpret_cast<uint32_t*>(a[i]) = 100 + i;
      *reinterpret_cast<uint32_t*>(a[4]) = card < 16 ? models_[card] : 0;
      return 1;
    });
  }
  // Runs while the fixture's members still exist, so the stream threads a test started have ended
  // before device_ is destroyed.
  void TearDown() override {
    for (uint32_t pid : {A, B}) closeAllCards(pid);
    ASSERT_TRUE(waitStreamThreadsEnded(10000));
  }

  // Zeroed only on first use: what one request leaves in a client's block is still there for the
  // next. The returned RequestBlock points into mem_ and owns nothing.
  RequestBlock block(uint32_t pid) {
    std::vector<uint8_t>& m = mem_[pid];
    if (m.empty()) m.assign(kRequestBlockSize, 0);
    return RequestBlock{m.data()};
  }
  // The result starts at -999, so a request that never writes its answer cannot pass for one that
  // did.
  int32_t request(uint32_t pid, uint16_t subtype, uint16_t card, const char* errText = "") {
    RequestBlock b = block(pid);
    b.setU16(kOffType, 0);
    b.setU16(kOffSubtype, subtype);
    b.setU16(kOffCard, card);
    b.setResult(-999);
    serveCardManagement(b, pid, errText);
    return b.result();
  }
  int32_t open(uint32_t pid, uint16_t card) { return request(pid, 10, card); }
  int32_t close(uint32_t pid, uint16_t card) { return request(pid, 12, card); }

  // Counts the card's used slots whatever their port or kind, its event stream included: 9 for a
  // model 8 card, 1 for a card without model streams.
  int streamCount(uint16_t card) {
    int n = 0;
    for (int i = 0; i < kStreamSlots; ++i)
      if (streamTable[i].magic == SLOT_USED && streamTable[i].card == card) ++n;
    return n;
  }

  test::DeviceDouble device_;
  std::array<uint32_t, 16> models_;
  std::map<uint32_t, std::vector<uint8_t>> mem_;
};

TEST_F(CardsTest, FirstOpenOpensTheDeviceLaterOpensJoin) {
  ASSERT_EQ(open(A, 0), RES_OK);
  EXPECT_EQ(device_.countOf(ORD_CARD_PREPARE), 1u);
  EXPECT_EQ(device_.countOf(ORD_CARD_OPEN), 1u);
  EXPECT_EQ(device_.countOf(ORD_CARD_INFO), 1u);
  // Model 8: the card's event stream and the eight of its model.
  const std::pair<uint16_t, StreamKind> expected[] = {{0, 17}, {0, 1}, {1, 1}, {2, 1}, {3, 1},
                                                      {0, 4},  {1, 4}, {0, 3}, {1, 3}};
  // Nine used slots and nine expected streams found one by one: together they show that no stream
  // is missing and none is extra.
  EXPECT_EQ(streamCount(0), 9);
  for (auto [port, kind] : expected) {
    EXPECT_GE(findStream(0, port, kind), 0) << port << "," << kind;
    EXPECT_GE(findSubscription(A, 0, port, kind), 0) << port << "," << kind;
  }
  EXPECT_EQ(cardOpenCount[0].load(), 1);

  // Forgets the calls of A's open, so the empty list below shows that B joined through the books
  // alone.
  device_.clearCalls();
  ASSERT_EQ(open(B, 0), RES_OK);
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_EQ(cardOpenCount[0].load(), 2);
  for (auto [port, kind] : expected) EXPECT_GE(findSubscription(B, 0, port, kind), 0);

  // A second open by the same client is refused and must not count again, or the card would need
  // one close more than it has holders.
  EXPECT_EQ(open(A, 0), RES_ALREADY_OPEN);
  EXPECT_EQ(cardOpenCount[0].load(), 2);
}

TEST_F(CardsTest, LastCloseClosesTheDeviceAndDropsTheStreams) {
  ASSERT_EQ(open(A, 0), RES_OK);
  ASSERT_EQ(open(B, 0), RES_OK);
  device_.clearCalls();
  // The count goes from 2 to 1, so the device stays open and only B's subscriptions go.
  EXPECT_EQ(close(B, 0), RES_OK);
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_EQ(cardOpenCount[0].load(), 1);
  EXPECT_LT(findSubscription(B, 0, 0, 1), 0);
  EXPECT_GE(findSubscription(A, 0, 0, 1), 0);

  device_.setResult(ORD_CARD_CLOSE, 77);
  EXPECT_EQ(close(A, 0), 77);  // the device's answer, and the books are cleared anyway
  EXPECT_EQ(device_.countOf(ORD_CARD_CLOSE), 1u);
  EXPECT_EQ(cardOpenCount[0].load(), 0);
  EXPECT_EQ(streamCount(0), 0);
  // Card -1 matches a record of A on any card.
  EXPECT_EQ(findCardRecord(A, -1), -1);
}

TEST_F(CardsTest, CloseOfACardNeverOpenedAnswers5WithoutWaiting) {
  // With cardMutex held elsewhere a close that waited would answer 45.
  ASSERT_TRUE(port::lockMutex(cardMutex, 0));
  EXPECT_EQ(close(A, 5), RES_NOT_OPEN);
  port::unlockMutex(cardMutex);
}

TEST_F(CardsTest, BusyCardMutexAnswers45AndChangesNothing) {
  ASSERT_EQ(open(A, 1), RES_OK);
  std::thread holder;
  // `held` tells the main thread that the mutex is taken before it sends its requests; `done`
  // keeps it taken until both have been answered.
  port::Handle held = port::createEvent(nullptr), done = port::createEvent(nullptr);
  holder = std::thread([&] {
    port::lockMutex(cardMutex, port::kInfinite);
    port::setEvent(held);
    port::waitEvent(done, 30000);
    port::unlockMutex(cardMutex);
  });
  ASSERT_EQ(port::waitEvent(held, 10000), port::kWaitSignalled);
  EXPECT_EQ(open(B, 1), RES_BUSY);
  EXPECT_EQ(close(A, 1), RES_BUSY);
  port::setEvent(done);
  holder.join();
  // A's refused close must leave its record and count in place, and B's refused open must leave no
  // record behind.
  EXPECT_EQ(cardOpenCount[1].load(), 1);
  EXPECT_GE(findCardRecord(A, 1), 0);
  EXPECT_LT(findCardRecord(B, 1), 0);
  port::closeHandle(held);
  port::closeHandle(done);
}

TEST_F(CardsTest, PassThroughModelSetsCardDirectAndReopenResetsIt) {
  // The model is asked for again at each first open, so the direct flag follows 255, 9, 255 as
  // true, false, true. A flag kept from the earlier open would fail the middle check.
  models_[2] = 255;
  ASSERT_EQ(open(A, 2), RES_OK);
  EXPECT_TRUE(isCardDirect(2));
  EXPECT_EQ(streamCount(2), 1);  // only the card's event stream
  ASSERT_EQ(close(A, 2), RES_OK);
  models_[2] = 9;  // a model outside the table
  ASSERT_EQ(open(A, 2), RES_OK);
  EXPECT_FALSE(isCardDirect(2));
  EXPECT_EQ(streamCount(2), 1);
  EXPECT_GE(findStream(2, 0, 17), 0);
  models_[2] = 255;
  ASSERT_EQ(close(A, 2), RES_OK);
  ASSERT_EQ(open(A, 2), RES_OK);
  EXPECT_TRUE(isCardDirect(2));
}

TEST_F(CardsTest, FailedDeviceOpenLeavesNoTrace) {
  // The device's own code, 13, comes back unchanged as the answer.
  device_.setResult(ORD_CARD_OPEN, 13);
  EXPECT_EQ(open(A, 3), 13);
  EXPECT_EQ(device_.countOf(ORD_CARD_PREPARE), 1u);
  // Count, record and streams must all be as before the open; a leftover record or count would
  // make a later open look like a repeat or a join.
  EXPECT_EQ(cardOpenCount[3].load(), 0);
  EXPECT_EQ(findCardRecord(A, 3), -1);
  EXPECT_EQ(streamCount(3), 0);
}

TEST_F(CardsTest, CardIndexOutsideTheCardsIsRefusedWithoutTouchingTheBooks) {
  // 16 is the first index past the cards and 65535 the largest the 16-bit field can hold.
  for (uint16_t card : {16, 255, 65535}) {
    EXPECT_EQ(open(A, card), RES_NOT_OPEN) << card;
    EXPECT_EQ(close(A, card), RES_NOT_OPEN) << card;
  }
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_EQ(findCardRecord(A, -1), -1);
}

TEST_F(CardsTest, FullCardTableRefusesAFirstOpenBeforeTheDeviceOpensIt) {
  // Fill the table with records of other (made-up) clients on card 4.
  ASSERT_TRUE(port::lockMutex(cardMutex, 1000));
  // Adds the records directly, without the device and without opening any stream.
  for (uint32_t i = 0; i < kCardOpenRecords; ++i) ASSERT_GE(addCardRecord(5000 + i, 4), 0);
  EXPECT_EQ(addCardRecord(9999, 4), -1);
  port::unlockMutex(cardMutex);
  // Set by hand to match the records just added, so card 4 looks open while card 6 still needs a
  // first open.
  cardOpenCount[4].store(kCardOpenRecords);

  // The mutex is free again here, so RES_BUSY can only come from the full table and not from a
  // wait that ran out.
  EXPECT_EQ(open(A, 6), RES_BUSY);
  EXPECT_EQ(device_.countOf(ORD_CARD_OPEN), 0u);
  EXPECT_EQ(cardOpenCount[6].load(), 0);
  EXPECT_EQ(open(A, 4), RES_BUSY);  // joining needs a record too
  EXPECT_EQ(cardOpenCount[4].load(), kCardOpenRecords);
  cardBooksReset();
}

TEST_F(CardsTest, TableHolesAreReusedAndTheEndMovesBack) {
  ASSERT_TRUE(port::lockMutex(cardMutex, 1000));
  ASSERT_EQ(addCardRecord(1, 0), 0);
  ASSERT_EQ(addCardRecord(2, 0), 1);
  ASSERT_EQ(addCardRecord(3, 0), 2);
  // Record 2 lies between two used ones, so its slot becomes a hole and the end of the table stays
  // where it is.
  closeCardRecord(2, 0);
  EXPECT_EQ(readCardRecord(1).magic, SLOT_HOLE);
  EXPECT_EQ(addCardRecord(4, 1), 1);  // the hole first
  // Slot 1 becomes a hole again while slot 2 is still used. Closing client 3 then frees slot 2,
  // the last one, and the end moves back by that one slot only.
  closeCardRecord(4, 1);
  closeCardRecord(3, 0);
  EXPECT_EQ(readCardRecord(1).magic, SLOT_HOLE);  // a hole before the end stays a hole
  EXPECT_EQ(readCardRecord(2).magic, SLOT_FREE);
  EXPECT_EQ(findCardRecord(1, -1), 0);
  port::unlockMutex(cardMutex);
  cardBooksReset();
}

TEST_F(CardsTest, CloseAllCardsReleasesOnlyWhatTheClientHolds) {
  ASSERT_EQ(open(A, 0), RES_OK);
  ASSERT_EQ(open(A, 2), RES_OK);
  ASSERT_EQ(open(B, 0), RES_OK);
  device_.clearCalls();
  // A shares card 0 with B and holds card 2 alone. Only card 2's count reaches 0, so the device
  // sees a single close, for card 2.
  closeAllCards(A);
  auto closes = device_.callsOf(ORD_CARD_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args[0], 2u);
  EXPECT_EQ(cardOpenCount[0].load(), 1);
  EXPECT_EQ(cardOpenCount[2].load(), 0);
  EXPECT_EQ(streamCount(2), 0);
  EXPECT_GT(streamCount(0), 0);
  EXPECT_EQ(findCardRecord(A, -1), -1);
  EXPECT_GE(findSubscription(B, 0, 0, 1), 0);
}

TEST_F(CardsTest, LastErrorTextAndSubtype19LeaveResultAsWritten) {
  RequestBlock b = block(A);
  b.setU16(kOffSubtype, 13);
  b.setResult(42);
  // Filled with 'x' so that the terminating NUL must come from the request itself.
  std::memset(b.at(kOffErrorText), 'x', kErrorTextSize);
  serveCardManagement(b, A, "the card did not answer");
  EXPECT_EQ(b.result(), 42);
  EXPECT_STREQ(reinterpret_cast<char*>(b.at(kOffErrorText)), "the card did not answer");

  // Subtype 19 puts the device's answer, -3, at offset 524 of the block and leaves the result
  // field at 42.
  device_.setResult(164, -3);
  b.setU16(kOffSubtype, 19);
  serveCardManagement(b, A, "");
  EXPECT_EQ(b.result(), 42);
  EXPECT_EQ(static_cast<int32_t>(b.u32(524)), -3);

  // 32 is one past the highest subtype in use. Unlike the two before it, an unknown subtype does
  // overwrite the result.
  b.setU16(kOffSubtype, 32);
  serveCardManagement(b, A, "");
  EXPECT_EQ(b.result(), RES_UNKNOWN_REQUEST);
}

// Every pass-through subtype, against the device double: its ordinal, each
// argument as a value (V) or as the block offset it points at (A).
struct PassThrough {
  uint16_t subtype;
  uint16_t ordinal;
  // In the order the ordinal receives them.
  std::vector<std::pair<char, uint32_t>> args;  // ('V', value) or ('A', offset)
};

TEST_F(CardsTest, PassThroughSubtypesCallTheirOrdinalWithTheirArguments) {
  RequestBlock b = block(A);
  // Distinct values at the fixed offsets so each by-value argument is known.
  b.setU32(524, 0x00110524);
  b.setU32(528, 0x22220528);
  b.setU32(532, 0x33330532);
  // Overwrites the upper half of the word at 524, which turns 0x00110524 into 0x05260524.
  b.setU16(526, 0x0526);
  b.setU16(536, 0x0536);
  // The same offset is passed as 16 bits in some rows (0x0524) and as 32 bits in others
  // (0x05260524), so a wrong width shows up as a wrong value.
  const uint32_t card = 0x0524, u32_524 = 0x05260524, u16_526 = 0x0526;
  // Subtypes 10, 12, 13 and 19 are absent: they do more than pass a call through, and the tests
  // above cover them. In row 8 the last value is only the low half of the word at 532, while row
  // 18 passes the whole word.
  const std::vector<PassThrough> table = {
      {0, 159, {{'A', 524}, {'V', 0x0536}}},
      {1, 163, {{'A', 524}}},
      {2, 165, {{'A', 524}}},
      {3, 182, {{'A', 524}}},
      {4, 189, {{'A', 524}}},
      {5, 183, {{'V', card}, {'A', 528}, {'A', 532}, {'A', 536}}},
      {6, 166, {{'V', card}, {'A', 526}, {'A', 782}}},
      {7, 191, {{'V', card}, {'A', 528}, {'A', 532}, {'A', 536}, {'A', 540}, {'A', 544}, {'A', 548}}},
      {8, 170, {{'V', card}, {'V', 0x22220528}, {'V', 0x0532}}},
      {9, 179, {{'V', card}}},
      {11, 177, {{'V', card}, {'A', 528}, {'A', 532}, {'A', 536}, {'A', 540}}},
      {14, 174, {{'V', card}, {'A', 526}}},
      {15, 190, {{'V', card}, {'A', 528}, {'V', u16_526}}},
      {16, 172, {{'V', card}, {'A', 526}}},
      {17, 178, {}},
      {18, 176, {{'V', card}, {'V', 0x22220528}, {'V', 0x33330532}}},
      {20, 162, {{'V', u32_524}}},
      {21, 193, {{'V', u32_524}, {'V', 0x22220528}}},
      {22, 185, {{'V', u32_524}}},
      {23, 171, {{'V', card}, {'A', 526}}},
      {24, 180, {{'V', card}, {'V', u16_526}, {'A', 528}}},
      {25, 186, {{'V', card}}},
      {26, 168, {{'V', card}, {'A', 526}}},
      {27, 167, {{'A', 524}, {'A', 528}}},
      {28, 188, {{'V', u32_524}}},
      {29, 175, {{'V', card}, {'A', 526}}},
      {30, 187, {{'V', card}, {'A', 526}}},
      {31, 192, {{'V', card}, {'V', u16_526}}},
  };
  // Lets the double report pointer arguments as offsets into this block, which the 'A' entries are
  // compared with.
  device_.watchBlock(b.base, kRequestBlockSize);
  // Subtype 11 calls this same ordinal. SetUp's callback would write through its pointers to 528
  // up to 540 and so change values that later rows pass on.
  device_.onCall(ORD_CARD_INFO, nullptr);
  for (const PassThrough& row : table) {
    device_.clearCalls();
    // A different answer for each row, from -7 for subtype 0 to -38 for subtype 31, so a result
    // left over from another row cannot match.
    device_.setResult(row.ordinal, -7 - row.subtype);
    b.setU16(kOffSubtype, row.subtype);
    b.setResult(0);
    serveCardManagement(b, A, "");
    auto calls = device_.calls();
    ASSERT_EQ(calls.size(), 1u) << "subtype " << row.subtype;
    EXPECT_EQ(calls[0].ordinal, row.ordinal) << "subtype " << row.subtype;
    EXPECT_EQ(b.result(), -7 - row.subtype) << "subtype " << row.subtype;
    // Stops the test on a wrong argument count, before the loop indexes the recorded arguments.
    ASSERT_EQ(calls[0].args.size(), row.args.size()) << "subtype " << row.subtype;
    for (size_t i = 0; i < row.args.size(); ++i) {
      if (row.args[i].first == 'A')
        EXPECT_EQ(calls[0].blockOffsets[i], static_cast<long>(row.args[i].second))
            << "subtype " << row.subtype << " argument " << i;
      else
        EXPECT_EQ(calls[0].args[i], row.args[i].second) << "subtype " << row.subtype << " argument " << i;
    }
  }
}

}  // namespace
}  // namespace qiv
