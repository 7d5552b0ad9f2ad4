// Subscriptions: what the subscribe operations make, the rings and their
// overflow, the client's event, and what the unsubscribe operations free.
#include "core/streams/stream_internal.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

class SubscribersTest : public StreamsTest {
 protected:
  // Card 0 with the streams of a typical model: kinds 1, 2, 4 and 3 on port 0
  // and the card's kind-17 stream.
  void openTypicalCard(uint16_t card = 0) {
    for (StreamKind k : {1u, 2u, 4u, 3u}) ASSERT_EQ(registerStream(card, 0, k), 1);
    ASSERT_EQ(registerStream(card, 0, 17), 1);
  }
  int usedSubscriptions() {
    int n = 0;
    for (int k = 0; k < kSubscriberSlots; k++) n += sub(k).magic == SLOT_USED;
    return n;
  }
};

TEST_F(SubscribersTest, SubscribeCardMakesOnePerStreamButTheLargeRecordKinds) {
  openTypicalCard();
  ASSERT_EQ(registerStream(0, 0, 7), 1);
  ASSERT_EQ(registerStream(1, 0, 1), 1);  // another card
  const uint32_t a = 1001, b = 1002;
  subscribeCard(a, 0);
  ASSERT_EQ(usedSubscriptions(), 5);
  const StreamKind kinds[] = {1, 2, 4, 3, 17};
  for (int k = 0; k < 5; k++) {
    const Subscription& u = sub(k);
    EXPECT_EQ(u.clientPid, a);
    EXPECT_EQ(u.stream, static_cast<uint32_t>(k));
    EXPECT_EQ(u.started, 0);
    EXPECT_EQ(u.clientEvent, port::kNullHandle);
    if (kinds[k] == 17) {
      EXPECT_EQ(u.capacity, 0);
      EXPECT_EQ(u.records, nullptr);
    } else {
      EXPECT_EQ(u.capacity, kCardRingCapacity);
      ASSERT_NE(u.records, nullptr);
      // Zero-filled when made.
      const uint8_t* last = u.records + (kCardRingCapacity * u.slotBytes) - 1;
      EXPECT_EQ(*last, 0);
    }
  }
  subscribeCard(b, 0);
  EXPECT_EQ(usedSubscriptions(), 10);
  for (int s = 0; s < 5; s++) EXPECT_EQ(streamSubscriberCount(s), 2u) << s;
  EXPECT_EQ(streamSubscriberCount(5), 0u);  // kind 7
  EXPECT_EQ(streamSubscriberCount(6), 0u);  // card 1
  EXPECT_EQ(findSubscription(b, 0, 0, 4), 7);
  EXPECT_EQ(findSubscription(b, 0, 0, 7), -1);
  EXPECT_EQ(findSubscription(b, 1, 0, 1), -1);
}

TEST_F(SubscribersTest, EnsureSubscriptionRegistersOnceAndGivesEachClientItsOwnRing) {
  const uint32_t a = 2001, b = 2002;
  ensureSubscription(a, 3, 1, 21);
  ensureSubscription(a, 3, 1, 21);
  ensureSubscription(b, 3, 1, 21);
  EXPECT_EQ(dev.countOf(kindInfo(21).registerOrd), 1u);
  int s = findStream(3, 1, 21);
  ASSERT_EQ(s, 0);
  EXPECT_EQ(streamSubscriberCount(s), 2u);
  int ka = findSubscription(a, 3, 1, 21), kb = findSubscription(b, 3, 1, 21);
  ASSERT_GE(ka, 0);
  ASSERT_GE(kb, 0);
  EXPECT_NE(ka, kb);
  EXPECT_EQ(sub(ka).capacity, kStreamRingCapacity);
  EXPECT_NE(sub(ka).records, sub(kb).records);
  EXPECT_EQ(usedSubscriptions(), 2);
  // No stream and none made: subscribeStream alone does nothing.
  subscribeStream(a, 3, 2, 21);
  EXPECT_EQ(usedSubscriptions(), 2);
}

TEST_F(SubscribersTest, FullRingKeepsTheOldestMarksItAndCountsEveryDrop) {
  ASSERT_EQ(registerStream(0, 0, 4), 1);  // presence field at byte 2
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 4), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 4), RES_OK);
  // Records carry their number at byte 12.
  dev.setRecordSource(0, 0, 4, makeRecord(4, 0), 12, kCardRingCapacity + 3);
  ASSERT_TRUE(dev.signal(0, 0, 4));
  while (lostRecords(pid, 0, 0, 4) < 3)
    ASSERT_EQ(port::waitEvent(ev.own, kWaitMs), port::kWaitSignalled);
  int k = findSubscription(pid, 0, 0, 4);
  EXPECT_EQ(streams_internal::ld(sub(k).full), 1);
  uint16_t cap = 0;
  EXPECT_EQ(fill(pid, 0, 0, 4, &cap), kCardRingCapacity);
  EXPECT_EQ(cap, kCardRingCapacity);
  EXPECT_EQ(lostRecords(pid, 0, 0, 4), 3u);

  // A dropped record still signals the client.
  while (port::waitEvent(ev.own, 0) == port::kWaitSignalled) {
  }
  dev.queueRecord(0, 0, 4, makeRecord(4, 9999));
  ASSERT_TRUE(dev.signal(0, 0, 4));
  ASSERT_EQ(port::waitEvent(ev.own, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(lostRecords(pid, 0, 0, 4), 4u);

  // The oldest record is delivered first, with the mark; then the rest in order.
  std::vector<uint8_t> first = read(pid, 0, 0, 4);
  EXPECT_EQ(tagOf(first), 1u);
  EXPECT_EQ(presenceOf(first, 4), 1u | OVERFLOW_MARK);
  std::vector<uint8_t> second = read(pid, 0, 0, 4);
  EXPECT_EQ(tagOf(second), 2u);
  EXPECT_EQ(presenceOf(second, 4), 1u);
  EXPECT_EQ(streams_internal::ld(sub(k).full), 0);

  // Room again: the next record is stored, at the end of the queue.
  dev.queueRecord(0, 0, 4, makeRecord(4, 7777));
  ASSERT_TRUE(dev.signal(0, 0, 4));
  waitFill(ev.own, pid, 0, 0, 4, kCardRingCapacity - 1);
  EXPECT_EQ(lostRecords(pid, 0, 0, 4), 4u);
  std::vector<uint8_t> r;
  for (int i = 3; i <= kCardRingCapacity; i++) {
    r = read(pid, 0, 0, 4);
    ASSERT_EQ(tagOf(r), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(tagOf(read(pid, 0, 0, 4)), 7777u);
  EXPECT_EQ(fill(pid, 0, 0, 4), 0);
}

TEST_F(SubscribersTest, OnlyStartedSubscriptionsReceiveRecords) {
  ASSERT_EQ(registerStream(0, 0, 2), 1);
  const uint32_t witness = 3003;
  subscribeCard(pid, 0);      // not started, with an event
  subscribeCard(witness, 0);  // started, after it in the table
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 2), RES_OK);
  ASSERT_EQ(startStream(witness, 0, 0, 2), RES_OK);
  port::Handle wev = port::createEvent(nullptr);
  subscriberTable[findSubscription(witness, 0, 0, 2)].clientEvent = wev;

  dev.queueRecord(0, 0, 2, makeRecord(2, 5));
  ASSERT_TRUE(dev.signal(0, 0, 2));
  ASSERT_EQ(port::waitEvent(wev, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(fill(witness, 0, 0, 2), 1);
  EXPECT_EQ(fill(pid, 0, 0, 2), 0);
  EXPECT_EQ(port::waitEvent(ev.own, 0), port::kWaitTimeout);
}

TEST_F(SubscribersTest, ClientEventIsOwnedReplacedAndClosed) {
  openTypicalCard();
  subscribeCard(pid, 0);
  ClientEvent first = makeClientEvent(), second = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, first.given, 1), RES_OK);
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, first.given, 1), RES_OK);  // same value: kept
  EXPECT_TRUE(port::isGivenEvent(first.given, pid));
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, second.given, 1), RES_OK);
  EXPECT_FALSE(port::isGivenEvent(first.given, pid));  // closed by the server
  EXPECT_TRUE(port::isGivenEvent(second.given, pid));

  // One value for two streams: closed only when the last holder lets go.
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, second.given, 2), RES_OK);
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, second.given, 17), RES_OK);
  ClientEvent third = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, third.given, 1), RES_OK);
  EXPECT_TRUE(port::isGivenEvent(second.given, pid));
  unsubscribeCard(pid, 0);
  EXPECT_FALSE(port::isGivenEvent(second.given, pid));
  EXPECT_FALSE(port::isGivenEvent(third.given, pid));
  EXPECT_EQ(setSubscriberEvent(pid, 0, 0, third.given, 1), RES_NOT_OPEN);  // no subscription
}

TEST_F(SubscribersTest, HandlesThatAreNotTheClientsGivenEventsAreRefused) {
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  const uint32_t stranger = 4004;
  subscribeCard(pid, 0);
  subscribeCard(stranger, 0);
  ClientEvent mine = makeClientEvent();
  const port::Handle serverOwn[] = {slot(0).dataEvent, slot(0).ringLock, streamMutex.handle()};
  struct Case {
    uint32_t client;
    uint32_t value;
  } cases[] = {
      {pid, 0},                     // null
      {pid, serverOwn[0]},          // the stream's own event
      {pid, serverOwn[1]},          // a mutex of the server
      {pid, serverOwn[2]},
      {pid, mine.given ^ 0x400u},   // a gift value that names nothing
      {stranger, mine.given},       // given, but by another client
  };
  // Checked for its giver first: where the platform can't tell who gave a
  // handle (Windows), the first check books the gift for that client.
  EXPECT_TRUE(port::isGivenEvent(mine.given, pid));
  for (const Case& c : cases) {
    EXPECT_EQ(setSubscriberEvent(c.client, 0, 0, c.value, 1), RES_NOT_OPEN) << c.value;
    EXPECT_EQ(sub(findSubscription(c.client, 0, 0, 1)).clientEvent, port::kNullHandle);
  }
  // Nothing of the server's was closed: the stream still runs on its event.
  EXPECT_EQ(slot(0).dataEvent, serverOwn[0]);
  EXPECT_TRUE(port::lockMutex(serverOwn[1], 0));
  port::unlockMutex(serverOwn[1]);
  EXPECT_TRUE(port::isGivenEvent(mine.given, pid));
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, mine.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  dev.queueRecord(0, 0, 1, makeRecord(1, 3));
  ASSERT_TRUE(dev.signal(0, 0, 1));
  waitFill(mine.own, pid, 0, 0, 1, 1);

  // A pass-through card checks the handle before the device library sees it.
  setCardDirect(5, true);
  size_t regs = dev.countOf(kindInfo(1).registerOrd);
  EXPECT_EQ(setSubscriberEvent(pid, 5, 2, serverOwn[0], 1), RES_NOT_OPEN);
  EXPECT_EQ(dev.countOf(kindInfo(1).registerOrd), regs);
  ClientEvent direct = makeClientEvent();
  dev.setResultFor(kindInfo(1).registerOrd, 66, 1);
  EXPECT_EQ(setSubscriberEvent(pid, 5, 2, direct.given, 1), 66);
  std::vector<DeviceCall> calls = dev.callsOf(kindInfo(1).registerOrd);
  EXPECT_EQ(calls.back().args, (std::vector<DevArg>{5, 2, direct.given}));
  EXPECT_EQ(setSubscriberEvent(pid, 5, 2, direct.given, 17), RES_OK);
  EXPECT_EQ(dev.callsOf(264).back().args, (std::vector<DevArg>{5, direct.given}));
  EXPECT_EQ(setSubscriberEvent(pid, 5, 2, direct.given, 8), RES_NOT_OPEN);  // no such kind
}

TEST_F(SubscribersTest, UnsubscribeFreesOnlyTheClientsSubscriptionsOfThatCardOrStream) {
  openTypicalCard(0);           // streams 0..4
  openTypicalCard(1);           // streams 5..9
  const uint32_t a = 5005, b = 5006;
  subscribeCard(a, 0);          // subscriptions 0..4
  subscribeCard(a, 1);          // 5..9
  subscribeCard(b, 0);          // 10..14
  ASSERT_EQ(startStream(a, 0, 0, 2), RES_OK);
  ASSERT_EQ(startStream(b, 0, 0, 2), RES_OK);
  EXPECT_EQ(slot(1).startedCount, 2u);

  unsubscribeCard(a, 0);
  for (int k = 0; k < 5; k++) {
    const Subscription& u = sub(k);
    EXPECT_EQ(u.magic, SLOT_HOLE) << k;  // freed in the middle: a zero-filled hole
    EXPECT_EQ(u.clientPid, 0u);
    EXPECT_EQ(u.records, nullptr);
    EXPECT_EQ(u.capacity, 0);
  }
  for (int k = 5; k < 15; k++) EXPECT_EQ(sub(k).magic, SLOT_USED) << k;
  EXPECT_EQ(slot(1).startedCount, 1u);       // the started one gave its start back
  EXPECT_EQ(streamSubscriberCount(1), 2u);   // left as it was
  EXPECT_EQ(findSubscription(a, 1, 0, 2), 6);

  unsubscribeCard(b, 0);  // freed upward: holes while a later one is in use, 0 at the end
  for (int k = 10; k < 14; k++) EXPECT_EQ(sub(k).magic, SLOT_HOLE) << k;
  EXPECT_EQ(sub(14).magic, SLOT_FREE);
  // Given back; the last started subscription went, so the device stream
  // stops as it would on the last stop request.
  EXPECT_EQ(slot(1).startedCount, 0u);
  EXPECT_EQ(dev.countOf(kindInfo(2).stopOrd), 1u);

  // The large-record kinds: unsubscribeStream lowers subscriberCount.
  ensureSubscription(a, 1, 0, 7);
  ensureSubscription(b, 1, 0, 7);
  int s7 = findStream(1, 0, 7);
  EXPECT_EQ(streamSubscriberCount(s7), 2u);
  unsubscribeStream(a, 1, 0, 7);
  unsubscribeStream(a, 1, 0, 7);  // nothing left: nothing happens
  EXPECT_EQ(streamSubscriberCount(s7), 1u);
  EXPECT_EQ(findSubscription(a, 1, 0, 7), -1);
  EXPECT_GE(findSubscription(b, 1, 0, 7), 0);
  EXPECT_GE(findSubscription(a, 1, 0, 1), 0);  // the rest of card 1 stays
}

TEST_F(SubscribersTest, FullSubscriberTableMakesNothingMore) {
  // 20 cards of five streams fill the stream table; three clients subscribing
  // to all of them would need 300 subscriptions.
  for (uint16_t c = 0; c < 20; c++) openTypicalCard(c);
  for (uint32_t client = 1; client <= 3; client++)
    for (uint16_t c = 0; c < 20; c++) subscribeCard(client, c);
  EXPECT_EQ(usedSubscriptions(), kSubscriberSlots);
  uint32_t counted = 0;
  for (int s = 0; s < kStreamSlots; s++) counted += streamSubscriberCount(s);
  EXPECT_EQ(counted, static_cast<uint32_t>(kSubscriberSlots));

  subscribeCard(99, 0);
  ensureSubscription(99, 0, 0, 7);
  EXPECT_EQ(usedSubscriptions(), kSubscriberSlots);
  EXPECT_EQ(findSubscription(99, 0, 0, 1), -1);
  EXPECT_EQ(findSubscription(99, 0, 0, 7), -1);
  EXPECT_EQ(findStream(0, 0, 7), -1);  // and the stream table was full too
  EXPECT_EQ(startStream(99, 0, 0, 1), RES_NOT_OPEN);

  // One freed: the next subscription takes exactly that slot.
  unsubscribeCard(1, 0);
  subscribeCard(99, 0);
  EXPECT_EQ(usedSubscriptions(), kSubscriberSlots);
  EXPECT_EQ(findSubscription(99, 0, 0, 1), 0);
}

TEST_F(SubscribersTest, ARingThatCannotBeAllocatedMakesNoSubscription) {
  openTypicalCard();
  failRingAllocations(1);  // the kind-1 ring
  subscribeCard(pid, 0);
  EXPECT_EQ(findSubscription(pid, 0, 0, 1), -1);
  EXPECT_EQ(streamSubscriberCount(0), 0u);
  for (StreamKind k : {2u, 4u, 3u, 17u}) EXPECT_GE(findSubscription(pid, 0, 0, k), 0) << k;
  EXPECT_EQ(startStream(pid, 0, 0, 1), RES_NOT_OPEN);
  EXPECT_EQ(readRecord(pid, 0, 0, 1, nullptr, 0), RES_STREAM_STATE);

  failRingAllocations(1);
  ensureSubscription(pid, 0, 0, 7);
  EXPECT_EQ(findSubscription(pid, 0, 0, 7), -1);
  EXPECT_EQ(startStream(pid, 0, 0, 7), RES_NOT_OPEN);

  // Records of the stream go to the others and nowhere else.
  const uint32_t other = 6006;
  subscribeCard(other, 0);
  ASSERT_EQ(startStream(other, 0, 0, 1), RES_OK);
  port::Handle oev = port::createEvent(nullptr);
  subscriberTable[findSubscription(other, 0, 0, 1)].clientEvent = oev;
  dev.queueRecord(0, 0, 1, makeRecord(1, 8));
  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(oev, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(fill(other, 0, 0, 1), 1);
}

}  // namespace
}  // namespace qiv::test
