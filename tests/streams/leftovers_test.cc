// What a client leaves behind when it goes: its subscriptions on any card, the
// device streams it kept started, the events it gave, and what the status
// block shows of it afterwards.
#include <functional>

#include "core/channel/status.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

class LeftoversTest : public StreamsTest {
 protected:
  int usedSubscriptions() {
    int n = 0;
    for (int k = 0; k < kSubscriberSlots; k++) n += sub(k).magic == SLOT_USED;
    return n;
  }
  StatusStream statusOf(int stream) {
    auto* b = new StatusBlock;
    buildStatus(b);
    StatusStream out{};
    for (uint32_t i = 0; i < b->streamCount; ++i)
      if (b->streams[i].index == stream) out = b->streams[i];
    delete b;
    return out;
  }
};

// Each way a started subscription can be released without its stop request:
// the last one stops the device stream exactly as the last stop would have;
// one that leaves another started subscriber does not.
TEST_F(LeftoversTest, TheLastStartedReleaseStopsTheDeviceStream) {
  struct Case {
    const char* how;
    StreamKind kind;
    std::function<void(uint32_t client)> release;
  };
  const Case cases[] = {
      {"unsubscribeCard", 2, [](uint32_t c) { unsubscribeCard(c, 4); }},
      {"unsubscribeStream", 7, [](uint32_t c) { unsubscribeStream(c, 4, 0, 7); }},
      {"unsubscribeClient", 7, [](uint32_t c) { unsubscribeClient(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const uint32_t a = 7001, b = 7002;
    const uint16_t stopOrd = kindInfo(c.kind).stopOrd;
    ASSERT_EQ(registerStream(4, 0, c.kind), 1);
    subscribeStream(a, 4, 0, c.kind);
    subscribeStream(b, 4, 0, c.kind);
    ASSERT_EQ(startStream(a, 4, 0, c.kind), RES_OK);
    ASSERT_EQ(startStream(b, 4, 0, c.kind), RES_OK);
    dev.clearCalls();

    c.release(a);  // b still started: the device stream runs on
    EXPECT_EQ(dev.countOf(stopOrd), 0u);
    c.release(b);  // nobody started any more
    EXPECT_EQ(dev.countOf(stopOrd), 1u);

    dropCardStreams(4);
    releaseCardLeftovers(4);
  }
}

TEST_F(LeftoversTest, OnDemandSubscriptionsOfAClientThatNeverOpenedTheCardEndWithIt) {
  const uint32_t other = 7003;
  ClientEvent e = makeClientEvent();
  ensureSubscription(pid, 2, 0, 7);
  ensureSubscription(other, 2, 0, 7);
  ASSERT_EQ(setSubscriberEvent(pid, 2, 0, e.given, 7), RES_OK);
  ASSERT_EQ(startStream(pid, 2, 0, 7), RES_OK);
  const int s = findStream(2, 0, 7);
  ASSERT_GE(s, 0);

  unsubscribeClient(pid);  // its ring, its event and its start go
  EXPECT_EQ(findSubscription(pid, 2, 0, 7), -1);
  EXPECT_FALSE(port::isGivenEvent(e.given, pid));
  EXPECT_EQ(findStream(2, 0, 7), s);  // another client still has it
  EXPECT_EQ(dev.countOf(kindInfo(7).stopOrd), 1u);

  unsubscribeClient(other);  // the last subscription: the stream ends too
  EXPECT_EQ(findStream(2, 0, 7), -1);
  EXPECT_EQ(usedSubscriptions(), 0);
  port::closeHandle(e.own);
}

TEST_F(LeftoversTest, AnOnDemandStreamNobodyCouldSubscribeToDoesNotStay) {
  failRingAllocations(1);
  ensureSubscription(7008, 2, 0, 21);
  EXPECT_EQ(findSubscription(7008, 2, 0, 21), -1);
  EXPECT_EQ(findStream(2, 0, 21), -1);
  ensureSubscription(7008, 2, 0, 21);  // with memory it is made as usual
  EXPECT_GE(findSubscription(7008, 2, 0, 21), 0);
}

TEST_F(LeftoversTest, ARefusedAttachClosesTheGiftUnlessTheClientStillUsesIt) {
  ASSERT_EQ(registerStream(1, 0, 1), 1);
  subscribeStream(pid, 1, 0, 1);
  ClientEvent held = makeClientEvent();
  ClientEvent loose = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 1, 0, held.given, 1), RES_OK);

  // No subscription on port 9: both refused; only the loose one is closed.
  EXPECT_EQ(setSubscriberEvent(pid, 1, 9, held.given, 1), RES_NOT_OPEN);
  EXPECT_EQ(setSubscriberEvent(pid, 1, 9, loose.given, 1), RES_NOT_OPEN);
  EXPECT_TRUE(port::isGivenEvent(held.given, pid));
  EXPECT_FALSE(port::isGivenEvent(loose.given, pid));
  // A value the client did not give is refused and nothing is closed.
  EXPECT_EQ(setSubscriberEvent(7004, 1, 0, held.given, 1), RES_NOT_OPEN);
  EXPECT_TRUE(port::isGivenEvent(held.given, pid));

  // 1030 refusals in a row never fill the inbox (1024 entries).
  for (int i = 0; i < 1030; ++i) {
    port::Handle v = port::giveEvent(loose.own, pid);
    ASSERT_NE(v, port::kNullHandle) << "gift " << i;
    ASSERT_EQ(setSubscriberEvent(pid, 1, 9, v, 1), RES_NOT_OPEN);
  }
  EXPECT_EQ(port::listGivenEvents(nullptr, 0), 1u);  // the held one
  port::closeHandle(held.own);
  port::closeHandle(loose.own);
}

TEST_F(LeftoversTest, LooseGiftsOfAnEndingClientAreClosedAndOthersAreKept) {
  ASSERT_EQ(registerStream(1, 0, 1), 1);
  subscribeStream(pid, 1, 0, 1);
  ClientEvent attached = makeClientEvent();
  ClientEvent never = makeClientEvent();  // given, never attached
  ASSERT_EQ(setSubscriberEvent(pid, 1, 0, attached.given, 1), RES_OK);

  releaseLooseGifts(7005);  // another client ends: our giver lives, nothing of ours goes
  EXPECT_TRUE(port::isGivenEvent(never.given, pid));
  releaseLooseGifts(pid);  // we end: the loose one goes, the held one stays
  EXPECT_FALSE(port::isGivenEvent(never.given, pid));
  EXPECT_TRUE(port::isGivenEvent(attached.given, pid));
  unsubscribeClient(pid);
  EXPECT_FALSE(port::isGivenEvent(attached.given, pid));
  port::closeHandle(attached.own);
  port::closeHandle(never.own);
}

TEST_F(LeftoversTest, PassThroughEventsLiveUntilTheCardIsLetGo) {
  setCardDirect(3, true);
  struct Case {
    const char* how;
    std::function<void()> letGo;
  };
  const Case cases[] = {
      {"the client closes the card", [this] { unsubscribeCard(pid, 3); }},
      {"the client's session ends", [this] { unsubscribeClient(pid); }},
      {"the card leaves the device", [] { releaseCardLeftovers(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ClientEvent e = makeClientEvent();
    ClientEvent replaced = makeClientEvent();
    dev.setResultFor(kindInfo(1).registerOrd, 105, 1);  // a device refusal keeps it too
    EXPECT_EQ(setSubscriberEvent(pid, 3, 0, replaced.given, 1), 105);
    EXPECT_TRUE(port::isGivenEvent(replaced.given, pid));
    EXPECT_EQ(setSubscriberEvent(pid, 3, 0, e.given, 1), RES_OK);  // replaces it
    EXPECT_FALSE(port::isGivenEvent(replaced.given, pid));
    unsubscribeCard(pid, 2);  // another card: nothing
    EXPECT_TRUE(port::isGivenEvent(e.given, pid));
    c.letGo();
    EXPECT_FALSE(port::isGivenEvent(e.given, pid));
    port::closeHandle(e.own);
    port::closeHandle(replaced.own);
  }
  setCardDirect(3, false);
}

TEST_F(LeftoversTest, SubscriptionsOfOtherClientsGoWhenTheCardLeavesTheDevice) {
  ASSERT_EQ(registerStream(5, 0, 1), 1);
  ensureSubscription(7006, 5, 0, 7);  // a client that never opened card 5
  ensureSubscription(7007, 6, 0, 7);  // another card: stays
  ASSERT_EQ(usedSubscriptions(), 2);
  releaseCardLeftovers(5);  // its streams still run: nothing is freed
  EXPECT_EQ(usedSubscriptions(), 2);
  dropCardStreams(5);
  releaseCardLeftovers(5);
  EXPECT_EQ(findSubscription(7006, 5, 0, 7), -1);
  EXPECT_GE(findSubscription(7007, 6, 0, 7), 0);
}

TEST_F(LeftoversTest, TheStatusBlockCountsTheSubscriptionsThatExistNow) {
  ASSERT_EQ(registerStream(8, 0, 1), 1);
  const int s = findStream(8, 0, 1);
  for (uint32_t c : {7101u, 7102u, 7103u}) subscribeStream(c, 8, 0, 1);
  ASSERT_EQ(startStream(7101, 8, 0, 1), RES_OK);
  ASSERT_EQ(startStream(7102, 8, 0, 1), RES_OK);
  unsubscribeCard(7101, 8);  // the table's own count stays at 3
  unsubscribeCard(7103, 8);
  EXPECT_EQ(streamSubscriberCount(s), 3u);
  StatusStream st = statusOf(s);
  EXPECT_EQ(st.subscriberCount, 1u);
  EXPECT_EQ(st.startedCount, 1u);
}

}  // namespace
}  // namespace qiv::test
