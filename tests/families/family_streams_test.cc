// Family requests over live streams: the lost-record adjustment, the on-demand
// subscriptions and stop-and-release of the large-record families, and
// arbitrary requests that must never make the server touch memory outside
// the block. Stream threads run here, so every wait has a generous limit.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/devicelib/devicelib.h"
#include "core/families/families.h"
#include "core/families/family_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/families/family_test_util.h"
#include "tests/support/device_double.h"

namespace qiv {
namespace {

using test::Block;

constexpr uint32_t kPidA = 0xA001, kPidB = 0xB002, kPidC = 0xC003;

// Waits until cond() holds, for at most 10 s, re-checking every few ms.
template <typename F>
bool waitFor(F cond) {
  port::Handle tick = port::createEvent(nullptr);
  const uint64_t deadline = port::monotonicMs() + 10000;
  bool ok = true;
  while (!cond()) {
    if (port::monotonicMs() > deadline) {
      ok = false;
      break;
    }
    port::waitEvent(tick, 2);
  }
  port::closeHandle(tick);
  return ok;
}

class FamilyStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initStreamsOnce();
    dev_.watchBlock(block_.data(), kRequestBlockSize);
  }
  void TearDown() override {
    for (uint16_t c = 0; c < kCardCount; c++) {
      for (uint32_t pid : {kPidA, kPidB, kPidC, port::currentProcessId()}) unsubscribeCard(pid, c);
      dropCardStreams(c);
      cardDirect[c] = 0;
    }
  }

  int32_t send(uint32_t pid, uint16_t type, uint16_t subtype, uint16_t card, uint16_t port) {
    block_.request(type, subtype);
    block_.put(kOffCard, card, 2);
    block_.put(kOffPort, port, 2);
    block_.put(kOffResult, 0x5A5A5A5A, 4);
    serveFamilyRequest(block_.rb(), pid);
    return block_.result();
  }

  test::DeviceDouble dev_;
  Block block_;
};

// ---- Lost-record adjustment ----------------------------------------------

struct AdjustCase {
  uint16_t type, subtype;
  uint32_t answerOffset;  // block offset of the corrected u32
};
constexpr AdjustCase kAdjustCases[] = {
    {1, 21, 576}, {2, 12, 580}, {3, 13, 568}, {4, 15, 568}, {5, 11, 568}, {6, 11, 568},
};

TEST_F(FamilyStreamsTest, StatisticsAnswerCountsTheRecordsTheRingDropped) {
  for (const AdjustCase& c : kAdjustCases) {
    SCOPED_TRACE("family " + std::to_string(c.type));
    const StreamKind kind = c.type;
    const uint16_t card = c.type, port = 0;
    const FamilyRow* row = familyRow(c.type, c.subtype);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->op, OpDeviceAdjust);
    const uint32_t recordSize = streamKindInfo(kind)->recordSize;

    // A started 512-record ring that receives 515 records drops 3.
    ASSERT_EQ(registerStream(card, port, kind), RES_OK);
    subscribeCard(kPidA, card);
    ASSERT_EQ(startStream(kPidA, card, port, kind), RES_OK);
    dev_.setRecordSource(card, port, kind, std::vector<uint8_t>(recordSize, 0x01), 12, 515);
    ASSERT_TRUE(dev_.signal(card, port, kind));
    ASSERT_TRUE(waitFor([&] { return lostRecords(kPidA, card, port, kind) == 3; }));

    // The device writes its own counter; the answer decides whether it is corrected.
    uint32_t deviceCounter = 1000;
    int32_t deviceAnswer = 1;
    dev_.onCall(row->ordinal, [&](const DevArg* a, int n) -> int32_t {
      uint8_t* area = reinterpret_cast<uint8_t*>(a[2]);  // area 528
      std::memcpy(area + (c.answerOffset - 528), &deviceCounter, 4);
      return deviceAnswer;
    });

    EXPECT_EQ(send(kPidA, c.type, c.subtype, card, port), 1);
    EXPECT_EQ(block_.get(c.answerOffset, 4), 1003u);
    // Asked again: the whole count again, it is not cleared.
    EXPECT_EQ(send(kPidA, c.type, c.subtype, card, port), 1);
    EXPECT_EQ(block_.get(c.answerOffset, 4), 1003u);
    EXPECT_EQ(lostRecords(kPidA, card, port, kind), 3u);

    deviceCounter = 0xFFFFFFFE;  // 32-bit wrap-around
    EXPECT_EQ(send(kPidA, c.type, c.subtype, card, port), 1);
    EXPECT_EQ(block_.get(c.answerOffset, 4), 1u);

    // Any other answer leaves the area as the device left it.
    deviceCounter = 1000;
    for (int32_t other : {0, 2, -1}) {
      deviceAnswer = other;
      EXPECT_EQ(send(kPidA, c.type, c.subtype, card, port), other);
      EXPECT_EQ(block_.get(c.answerOffset, 4), 1000u);
    }
    // A client without a subscription to the stream gets nothing added.
    deviceAnswer = 1;
    EXPECT_EQ(send(kPidB, c.type, c.subtype, card, port), 1);
    EXPECT_EQ(block_.get(c.answerOffset, 4), 1000u);
  }
}

// ---- Large-record families: on-demand subscription, stop and release ----

std::vector<uint8_t> kind7Record(uint8_t fill) {
  std::vector<uint8_t> r(4136, fill);
  const uint32_t present = 1;  // presence field, u32 at byte 4
  std::memcpy(&r[4], &present, 4);
  return r;
}

TEST_F(FamilyStreamsTest, LastStopOfAKind7PortReleasesTheStream) {
  const uint16_t card = 8, port = 2;
  const StreamKindInfo* k = streamKindInfo(7);
  dev_.setResult(k->stopOrd, 1);

  // Two clients start the same port: one device start, two subscriptions.
  EXPECT_EQ(send(kPidA, 7, 10, card, port), RES_OK);
  EXPECT_EQ(send(kPidB, 7, 10, card, port), RES_OK);
  EXPECT_EQ(dev_.countOf(k->registerOrd), 2u);  // registration, then the start's re-registration
  EXPECT_EQ(dev_.countOf(k->startOrd), 1u);
  int stream = findStream(card, port, 7);
  ASSERT_GE(stream, 0);
  EXPECT_EQ(streamSubscriberCount(stream), 2u);

  // A client that never subscribed: 5, and nothing is released.
  EXPECT_EQ(send(kPidC, 7, 12, card, port), RES_NOT_OPEN);
  EXPECT_EQ(findStream(card, port, 7), stream);
  EXPECT_EQ(streamSubscriberCount(stream), 2u);

  // The first stop frees its own subscription only; the stream runs on.
  EXPECT_EQ(send(kPidA, 7, 12, card, port), RES_OK);
  EXPECT_EQ(dev_.countOf(k->stopOrd), 0u);
  EXPECT_EQ(findSubscription(kPidA, card, port, 7), -1);
  EXPECT_EQ(findStream(card, port, 7), stream);
  EXPECT_EQ(streamSubscriberCount(stream), 1u);

  // The second client's ring still receives records.
  dev_.queueRecord(card, port, 7, kind7Record(0x5C));
  ASSERT_TRUE(dev_.signal(card, port, 7));
  ASSERT_TRUE(waitFor([&] {
    send(kPidB, 7, 17, card, port);  // ring fill: unread count at 530
    return block_.get(530, 2) == 1;
  }));
  EXPECT_EQ(block_.get(532, 2), 256u);  // a ring of the large-record kinds
  EXPECT_EQ(send(kPidB, 7, 15, card, port), RES_OK);
  EXPECT_EQ(block_.get(528 + 4, 4), 1u);
  EXPECT_EQ(block_.get(528 + 4135, 1), 0x5Cu);

  // The last stop stops the device stream and releases it.
  dev_.setResult(k->stopOrd, 31);
  EXPECT_EQ(send(kPidB, 7, 12, card, port), 31);
  EXPECT_EQ(dev_.countOf(k->stopOrd), 1u);
  EXPECT_EQ(findStream(card, port, 7), -1);

  // Stopping again: nothing left to stop or release.
  EXPECT_EQ(send(kPidB, 7, 12, card, port), RES_NOT_OPEN);
}

TEST_F(FamilyStreamsTest, Family21StartOnAnUnusedPortMakesStreamAndSubscription) {
  const uint16_t card = 9, port = 5;
  const StreamKindInfo* k = streamKindInfo(21);
  ASSERT_EQ(findStream(card, port, 21), -1);
  dev_.setResult(k->startOrd, 9);  // the device's start answer is the request's

  EXPECT_EQ(send(kPidA, 21, 9, card, port), 9);
  EXPECT_GE(findStream(card, port, 21), 0);
  EXPECT_GE(findSubscription(kPidA, card, port, 21), 0);
  EXPECT_EQ(dev_.countOf(k->startOrd), 1u);

  // A second start: the subscription exists and is started already.
  EXPECT_EQ(send(kPidA, 21, 9, card, port), RES_STREAM_STATE);
  // Query passes the device's state through once started.
  dev_.onCall(k->queryOrd, [](const DevArg* a, int n) -> int32_t {
    uint16_t state = 3;
    std::memcpy(reinterpret_cast<void*>(a[2]), &state, 2);
    return 1;
  });
  EXPECT_EQ(send(kPidA, 21, 10, card, port), RES_OK);
  EXPECT_EQ(block_.get(528, 2), 3u);

  EXPECT_EQ(send(kPidA, 21, 11, card, port), RES_OK);
  EXPECT_EQ(findStream(card, port, 21), -1);
  EXPECT_EQ(findSubscription(kPidA, card, port, 21), -1);
}

TEST_F(FamilyStreamsTest, RefusedOnDemandRegistrationAnswersAsMissingSubscription) {
  const uint16_t card = 10, port = 1;
  dev_.setResult(streamKindInfo(7)->registerOrd, 77);
  EXPECT_EQ(send(kPidA, 7, 10, card, port), RES_NOT_OPEN);
  EXPECT_EQ(findStream(card, port, 7), -1);
  EXPECT_EQ(dev_.countOf(streamKindInfo(7)->startOrd), 0u);
}

// ---- Family 17: the card's event stream ---------------------------------

TEST_F(FamilyStreamsTest, CardEventGoesToThePort0StreamWhateverThePortField) {
  ASSERT_TRUE(port::acceptGivenEvents());
  const uint32_t self = port::currentProcessId();
  const uint16_t card = 11;
  ASSERT_EQ(registerStream(card, 0, 17), RES_OK);

  port::Handle mine = port::createEvent(nullptr);
  port::Handle given = port::giveEvent(mine, self);
  ASSERT_NE(given, port::kNullHandle);
  block_.put(528, given, 4);
  // Not subscribed to the card's event stream yet: 5, and the refused gift
  // is closed (nothing else would ever close it).
  EXPECT_EQ(send(self, 17, 1, card, 7), RES_NOT_OPEN);
  EXPECT_FALSE(port::isGivenEvent(given, self));

  subscribeCard(self, card);
  given = port::giveEvent(mine, self);
  block_.put(528, given, 4);
  EXPECT_EQ(send(self, 17, 1, card, 7), RES_OK);  // 7 at 526: still port 0
  // The device's signal reaches the client's event through the stream's thread.
  ASSERT_TRUE(dev_.signal(card, 0, 17));
  EXPECT_EQ(port::waitEvent(mine, 10000), port::kWaitSignalled);

  unsubscribeCard(self, card);  // closes the handle the server held
  dropCardStreams(card);
  port::closeHandle(mine);
}

// ---- Bad input -------------------------------------------------------------

// Any bytes, any type and subtype: nothing may crash, and the device gets no
// address outside the block. A greedy device fills every area it is given to
// the area's full length, so an area running past the block would be caught.
TEST_F(FamilyStreamsTest, ArbitraryRequestsStayInsideTheBlock) {
  std::mt19937 rng(20240611);
  const FamilyRow* current = nullptr;
  std::set<uint16_t> cards;
  std::vector<uint16_t> types(kFamilyTypes, kFamilyTypes + kFamilyTypeCount);
  for (uint16_t t : {0, 8, 15, 22, 0xFFFE, 0xFFFF}) types.push_back(t);

  // Only the ordinals of the rows: the stream threads' reads keep the
  // double's own answers, and these handlers run on this thread alone.
  std::set<uint16_t> rowOrdinals;
  for (uint16_t t : types) {
    const FamilyTable* ft = familyTable(t);
    for (uint16_t s = ft ? ft->firstSubtype : 1; ft && s <= ft->lastSubtype; s++)
      rowOrdinals.insert(familyRow(t, s)->ordinal);
  }
  rowOrdinals.erase(0);
  for (uint16_t ord : rowOrdinals) {
    dev_.onCall(ord, [&, ord](const DevArg* a, int n) -> int32_t {
      if (current != nullptr && current->ordinal == ord && n == current->argc) {
        for (int k = 0; k < n; k++) {
          const ArgSpec& s = current->args[k];
          if (s.kind != ArgArea) continue;
          uint8_t* p = reinterpret_cast<uint8_t*>(a[k]);
          EXPECT_TRUE(p >= block_.data() && p + argBlockBytes(s) <= block_.data() + kRequestBlockSize);
          std::memset(p, 0xEE, argBlockBytes(s));
        }
      }
      return static_cast<int32_t>(rng() % 5) - 1;
    });
  }
  dev_.setRecording(false);

  for (int i = 0; i < 4000; i++) {
    block_.fillPattern(rng());
    uint16_t type = types[rng() % types.size()];
    uint16_t subtype = static_cast<uint16_t>(rng() % 4 == 0 ? rng() : rng() % 34);
    if (i % 3 == 0) block_.put(kOffCard, rng() % kCardCount, 2);  // many on real card numbers
    if (i % 5 == 0) cardDirect[rng() % kCardCount] = static_cast<uint16_t>(rng() % 2);
    block_.request(type, subtype);
    cards.insert(static_cast<uint16_t>(block_.get(kOffCard, 2)));
    current = familyTable(type) != nullptr ? familyRow(type, subtype) : nullptr;
    serveFamilyRequest(block_.rb(), kPidA);
    if (current == nullptr) {
      EXPECT_EQ(block_.result(), RES_UNKNOWN_REQUEST);
    }
  }
  current = nullptr;
  for (uint16_t c : cards) {
    unsubscribeCard(kPidA, c);
    dropCardStreams(c);
  }
}

}  // namespace
}  // namespace qiv
