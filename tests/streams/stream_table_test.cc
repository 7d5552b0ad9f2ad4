// The stream table: the kind table, the walk, take and free rules, the stream
// threads and what happens when a slot is ended and taken again.
#include <thread>

#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

TEST(StreamKinds, TableRowsAndUnknownKinds) {
  struct Row {
    StreamKind kind;
    uint32_t size, presence;
    uint16_t reg, read, start, stop, query;
  };
  const Row rows[] = {
      {1, 54, 4, 46, 36, 17, 34, 39},       {2, 76, 4, 295, 286, 275, 284, 291},
      {3, 48, 4, 155, 149, 136, 147, 152},  {4, 288, 2, 93, 85, 75, 84, 88},
      {5, 56, 4, 110, 105, 96, 103, 108},   {6, 110, 4, 209, 204, 194, 202, 207},
      {7, 4136, 4, 230, 225, 210, 222, 228}, {17, 0, 0, 264, 0, 0, 0, 0},
      {18, 32, 2, 119, 116, 111, 115, 117}, {20, 66, 4, 258, 256, 253, 255, 0},
      {21, 4130, 4, 247, 244, 231, 241, 246},
  };
  for (const Row& r : rows) {
    const StreamKindInfo* k = streamKindInfo(r.kind);
    ASSERT_NE(k, nullptr) << r.kind;
    EXPECT_EQ(k->recordSize, r.size) << r.kind;
    EXPECT_EQ(k->presenceOffset, r.presence) << r.kind;
    EXPECT_EQ(k->registerOrd, r.reg) << r.kind;
    EXPECT_EQ(k->readOrd, r.read) << r.kind;
    EXPECT_EQ(k->startOrd, r.start) << r.kind;
    EXPECT_EQ(k->stopOrd, r.stop) << r.kind;
    EXPECT_EQ(k->queryOrd, r.query) << r.kind;
  }
  for (StreamKind k : {0u, 8u, 16u, 19u, 22u, 0xFFFFFFFFu}) EXPECT_EQ(streamKindInfo(k), nullptr) << k;
}

using StreamTableTest = StreamsTest;

TEST_F(StreamTableTest, FreedSlotsBecomeHolesOrEndAndTheLowestIsTakenAgain) {
  // Cards 1..4 on slots 0..3.
  for (uint16_t c = 1; c <= 4; c++) ASSERT_EQ(registerStream(c, 0, 1), 1);
  dropCardStreams(2);  // middle: a hole
  dropCardStreams(4);  // just before the end: 0
  EXPECT_EQ(magicOf(0), SLOT_USED);
  EXPECT_EQ(magicOf(1), SLOT_HOLE);
  EXPECT_EQ(magicOf(2), SLOT_USED);
  EXPECT_EQ(magicOf(3), SLOT_FREE);
  EXPECT_EQ(findStream(3, 0, 1), 2);  // walked past the hole
  EXPECT_EQ(findStream(2, 0, 1), -1);

  dropCardStreams(3);  // the hole before it stays a hole
  EXPECT_EQ(magicOf(1), SLOT_HOLE);
  EXPECT_EQ(magicOf(2), SLOT_FREE);

  ASSERT_EQ(registerStream(5, 0, 1), 1);  // the hole is taken first
  EXPECT_EQ(findStream(5, 0, 1), 1);
  ASSERT_EQ(registerStream(6, 0, 1), 1);
  EXPECT_EQ(findStream(6, 0, 1), 2);

  // The same (card, port, kind) twice: two slots, two threads; the lower wins.
  ASSERT_EQ(registerStream(6, 0, 1), 1);
  EXPECT_EQ(findStream(6, 0, 1), 2);
  EXPECT_EQ(slot(3).card, 6);
  ASSERT_TRUE(waitStreamThreadsAtMost(4, kWaitMs));  // the dropped ones have ended
  EXPECT_EQ(streamThreadCount(), 4);
  EXPECT_EQ(dev.countOf(kindInfo(1).registerOrd), 7u);
}

TEST_F(StreamTableTest, DropEndsEveryStreamOfTheCardAndNoOther) {
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  ASSERT_EQ(registerStream(1, 0, 1), 1);
  ASSERT_EQ(registerStream(0, 1, 2), 1);
  ASSERT_EQ(registerStream(1, 1, 2), 1);
  ASSERT_EQ(registerStream(0, 0, 17), 1);
  ASSERT_TRUE(waitStreamThreadsAtMost(5, kWaitMs));

  // No stream of card 9: nothing changes.
  StreamSlot before[5];
  for (int i = 0; i < 5; i++) before[i] = slot(i);
  dropCardStreams(9);
  for (int i = 0; i < 5; i++) {
    StreamSlot now = slot(i);
    EXPECT_EQ(now.magic, before[i].magic) << i;
    EXPECT_EQ(now.liveGeneration, before[i].liveGeneration) << i;
    EXPECT_EQ(now.dataEvent, before[i].dataEvent) << i;
  }

  dropCardStreams(0);
  for (int i : {0, 2, 4}) {
    EXPECT_NE(magicOf(i), SLOT_USED) << i;
    EXPECT_EQ(slot(i).threadId, 0u) << i;
  }
  for (int i : {1, 3}) EXPECT_EQ(magicOf(i), SLOT_USED) << i;
  EXPECT_TRUE(waitStreamThreadsAtMost(2, kWaitMs));
  // The ended threads closed their events and cleared them from their slots.
  for (int i : {0, 2, 4}) EXPECT_EQ(slot(i).dataEvent, port::kNullHandle) << i;
  for (int i : {1, 3}) EXPECT_NE(slot(i).dataEvent, port::kNullHandle) << i;
}

TEST_F(StreamTableTest, Kind17IsRegisteredWithCardAndEventAndSignalsEverySubscriber) {
  ASSERT_EQ(registerStream(2, 0, 17), 1);
  ASSERT_EQ(registerStream(2, 0, 1), 1);
  std::vector<DeviceCall> regs = dev.callsOf(264);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].args.size(), 2u);
  EXPECT_EQ(regs[0].args[0], 2u);
  EXPECT_EQ(regs[0].args[1], slot(0).dataEvent);
  EXPECT_EQ(slot(0).port, 0);
  EXPECT_EQ(slot(0).recordSize, 0u);

  // Two clients, one of them with the kind-1 stream started: both kind-17
  // subscriptions are signalled, started or not.
  const uint32_t other = 424242;
  subscribeCard(pid, 2);
  subscribeCard(other, 2);
  ClientEvent mine = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 2, 0, mine.given, 17), RES_OK);
  ASSERT_EQ(startStream(pid, 2, 0, 1), RES_OK);
  // The other client's event is put in place directly: only this process can
  // give events in a single-process test.
  port::Handle theirs = port::createEvent(nullptr);
  int k = findSubscription(other, 2, 0, 17);
  ASSERT_GE(k, 0);
  subscriberTable[k].clientEvent = theirs;

  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(dev.signal(2, 0, 17));
    EXPECT_EQ(port::waitEvent(mine.own, kWaitMs), port::kWaitSignalled) << round;
    EXPECT_EQ(port::waitEvent(theirs, kWaitMs), port::kWaitSignalled) << round;
  }
  // The data stream's subscription was not signalled by kind-17 signals.
  EXPECT_EQ(fill(pid, 2, 0, 1), 0);
  // Nothing is ever read for kind 17: the only calls are the registrations
  // and the kind-1 start.
  for (const DeviceCall& c : dev.calls())
    EXPECT_TRUE(c.ordinal == 264 || c.ordinal == 46 || c.ordinal == 17) << c.ordinal;
}

TEST_F(StreamTableTest, ThreeRecordsThenNoneAndFailedReadsCountAsNone) {
  ScriptedReads& reads = script(1);
  for (uint32_t i = 1; i <= 3; i++) reads.add(makeRecord(1, i));
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);

  ASSERT_TRUE(dev.signal(0, 0, 1));
  waitFill(ev.own, pid, 0, 0, 1, 3);
  ASSERT_EQ(port::waitEvent(reads.dry, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(reads.reads(), 4);  // one signal: three records and the empty read
  for (uint32_t i = 1; i <= 3; i++) EXPECT_EQ(tagOf(read(pid, 0, 0, 1)), i);

  // A read that answers other than 1 holds no record, whatever its bytes say:
  // the thread waits for the next signal instead of reading on.
  reads.add(makeRecord(1, 9), 0);
  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_TRUE(reads.waitReads(5));
  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(reads.dry, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(reads.reads(), 6);
  EXPECT_EQ(fill(pid, 0, 0, 1), 0);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 0u);
}

TEST_F(StreamTableTest, RefusedRegistrationEndsTheCardsStreamsOnly) {
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  ASSERT_EQ(registerStream(1, 0, 1), 1);
  ASSERT_EQ(registerStream(0, 0, 2), 1);
  size_t handles = port::openHandleCount();
  dev.setResultFor(kindInfo(3).registerOrd, 77, 1);
  EXPECT_EQ(registerStream(0, 0, 3), 77);
  EXPECT_NE(magicOf(0), SLOT_USED);
  EXPECT_EQ(magicOf(1), SLOT_USED);
  EXPECT_NE(magicOf(2), SLOT_USED);
  EXPECT_NE(magicOf(3), SLOT_USED);  // the refused one
  ASSERT_TRUE(waitStreamThreadsAtMost(1, kWaitMs));
  EXPECT_EQ(streamThreadCount(), 1);
  // The refused stream's event and the ended threads' events are closed.
  EXPECT_EQ(port::openHandleCount(), handles - 2);
  // Registrations after it start afresh.
  ASSERT_EQ(registerStream(0, 0, 3), 1);
  EXPECT_EQ(findStream(0, 0, 3), 0);
}

TEST_F(StreamTableTest, FullTableAndUnknownKindAreRefusedWithoutADeviceCall) {
  for (int i = 0; i < kStreamSlots; i++)
    ASSERT_EQ(registerStream(static_cast<uint16_t>(i / 8), static_cast<uint16_t>(i % 8), 3), 1) << i;
  size_t regs = dev.countOf(kindInfo(3).registerOrd);
  EXPECT_EQ(registerStream(15, 0, 3), kRegisterNoRoom);
  EXPECT_EQ(dev.countOf(kindInfo(3).registerOrd), regs);
  EXPECT_EQ(findStream(15, 0, 3), -1);
  EXPECT_EQ(streamThreadCount(), kStreamSlots);

  dropCardStreams(0);
  size_t calls = dev.calls().size();
  for (StreamKind k : {0u, 8u, 19u, 1000u}) EXPECT_EQ(registerStream(0, 0, k), kRegisterUnknownKind) << k;
  EXPECT_EQ(dev.calls().size(), calls);
  EXPECT_NE(magicOf(0), SLOT_USED);
}

TEST_F(StreamTableTest, StopBeforeTheThreadStartedStillEndsIt) {
  size_t handles = port::openHandleCount();
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(registerStream(3, 0, 2), 1);
    ASSERT_EQ(registerStream(3, 0, 17), 1);
    dropCardStreams(3);
  }
  ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
  EXPECT_EQ(port::openHandleCount(), handles);
  EXPECT_EQ(slot(0).threadId, 0u);
}

// A slot ended and taken again while its old thread is still inside a device
// read: the old thread's record reaches only the old stream's subscriptions,
// and at its end it closes its own event, not the new stream's.
TEST_F(StreamTableTest, OldThreadOfAReusedSlotTouchesOnlyWhatItOwns) {
  port::Handle inRead = port::createEvent(nullptr);
  port::Handle letGo = port::createEvent(nullptr);
  std::vector<uint8_t> oldRecord = makeRecord(1, 0x11);
  int calls = 0;
  dev.onCall(kindInfo(1).readOrd, [&](const DevArg* args, int) {
    uint8_t* out = reinterpret_cast<uint8_t*>(args[2]);
    if (calls++ == 0) {
      port::setEvent(inRead);
      port::waitEvent(letGo, kWaitMs);
      std::memcpy(out, oldRecord.data(), oldRecord.size());
    } else {
      std::memset(out, 0, oldRecord.size());
    }
    return 1;
  });

  const uint32_t x = pid, y = 515151;
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  subscribeCard(x, 0);
  ClientEvent xev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(x, 0, 0, xev.given, 1), RES_OK);
  ASSERT_EQ(startStream(x, 0, 0, 1), RES_OK);
  int xsub = findSubscription(x, 0, 0, 1);
  ASSERT_GE(xsub, 0);

  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(inRead, kWaitMs), port::kWaitSignalled);
  dropCardStreams(0);
  ASSERT_EQ(registerStream(0, 0, 2), 1);  // same slot, another stream
  ASSERT_EQ(findStream(0, 0, 2), 0);
  const port::Handle newEvent = slot(0).dataEvent;
  subscribeCard(y, 0);
  ASSERT_EQ(startStream(y, 0, 0, 2), RES_OK);
  int ysub = findSubscription(y, 0, 0, 2);
  ASSERT_GE(ysub, 0);
  port::Handle yev = port::createEvent(nullptr);
  subscriberTable[ysub].clientEvent = yev;

  port::setEvent(letGo);
  // The old thread delivers its record to the old subscription, then ends.
  ASSERT_EQ(port::waitEvent(xev.own, kWaitMs), port::kWaitSignalled);
  ASSERT_TRUE(waitStreamThreadsAtMost(1, kWaitMs));
  EXPECT_EQ(subscriberTable[xsub].count, 1);
  EXPECT_EQ(fill(y, 0, 0, 2), 0);
  EXPECT_EQ(slot(0).dataEvent, newEvent);
  // The old subscription no longer answers for (0, 0, 1): its slot is taken.
  EXPECT_EQ(findSubscription(x, 0, 0, 1), -1);

  // The new stream still works on its own event.
  dev.queueRecord(0, 0, 2, makeRecord(2, 0x22));
  ASSERT_TRUE(dev.signal(0, 0, 2));
  ASSERT_EQ(port::waitEvent(yev, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(tagOf(read(y, 0, 0, 2)), 0x22u);
  EXPECT_EQ(subscriberTable[xsub].count, 1);
  EXPECT_NE(slot(0).threadId, 0u);

  // Freeing the old subscription leaves the new stream's counts alone.
  unsubscribeCard(x, 0);
  EXPECT_EQ(slot(0).startedCount, 1u);
  EXPECT_EQ(slot(0).subscriberCount, 1u);
  dropCardStreams(0);  // the read handler must outlive every thread that may call it
  ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
  port::closeHandle(inRead);
  port::closeHandle(letGo);
}

// A refused on-demand registration ends the card's streams while clients hold
// subscriptions to them; a newer stream in the same slot never reaches those.
TEST_F(StreamTableTest, SubscriptionsOfAnEndedStreamNeverSeeTheNextStreamInItsSlot) {
  const uint32_t a = pid, b = 616161;
  ensureSubscription(a, 0, 0, 7);  // slot 0, 256 records of 4136 bytes
  ASSERT_EQ(findStream(0, 0, 7), 0);
  ASSERT_EQ(startStream(a, 0, 0, 7), RES_OK);
  int asub = findSubscription(a, 0, 0, 7);
  ASSERT_GE(asub, 0);

  dev.setResultFor(kindInfo(21).registerOrd, 3, 1);
  ensureSubscription(b, 0, 1, 21);  // refused: card 0's streams end
  EXPECT_EQ(findStream(0, 0, 7), -1);
  EXPECT_EQ(findSubscription(b, 0, 1, 21), -1);
  EXPECT_EQ(startStream(b, 0, 1, 21), RES_NOT_OPEN);

  ASSERT_EQ(registerStream(0, 0, 4), 1);  // same slot, 288-byte records
  ASSERT_EQ(findStream(0, 0, 4), 0);
  subscribeCard(b, 0);
  ASSERT_EQ(startStream(b, 0, 0, 4), RES_OK);
  int bsub = findSubscription(b, 0, 0, 4);
  ASSERT_GE(bsub, 0);
  port::Handle bev = port::createEvent(nullptr);
  subscriberTable[bsub].clientEvent = bev;

  dev.queueRecord(0, 0, 4, makeRecord(4, 0x44));
  ASSERT_TRUE(dev.signal(0, 0, 4));
  ASSERT_EQ(port::waitEvent(bev, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(subscriberTable[asub].count, 0);
  EXPECT_EQ(fill(b, 0, 0, 4), 1);

  // A asks for kind 7 again: a fresh stream and a fresh subscription.
  ensureSubscription(a, 0, 0, 7);
  int s7 = findStream(0, 0, 7);
  ASSERT_GE(s7, 1);
  int again = findSubscription(a, 0, 0, 7);
  ASSERT_GE(again, 0);
  EXPECT_NE(again, asub);
  EXPECT_EQ(subscriberTable[again].stream, static_cast<uint32_t>(s7));
  EXPECT_EQ(startStream(a, 0, 0, 7), RES_OK);
  // Closing the card frees both of A's subscriptions, without touching the
  // stream that now holds slot 0.
  unsubscribeCard(a, 0);
  EXPECT_EQ(findSubscription(a, 0, 0, 7), -1);
  EXPECT_EQ(slot(0).startedCount, 1u);
  EXPECT_EQ(slot(s7).startedCount, 0u);
}

TEST_F(StreamTableTest, PollThreadThatCannotTakeTheRingLockCountsTheRecordLost) {
  ScriptedReads& reads = script(1);
  reads.add(makeRecord(1, 1));
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  const uint32_t idle = 717171;
  subscribeCard(pid, 0);
  subscribeCard(idle, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);

  port::Handle lock = slot(0).ringLock;
  ASSERT_TRUE(port::lockMutex(lock, 0));
  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(reads.dry, kWaitMs), port::kWaitSignalled);
  // The thread gives up on the lock after 1000 ms and counts the loss before
  // it waits again: the next signal is served after that.
  ASSERT_TRUE(dev.signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(reads.dry, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 1u);
  EXPECT_EQ(lostRecords(idle, 0, 0, 1), 0u);  // not started: nothing missed
  EXPECT_EQ(fill(pid, 0, 0, 1), 0);
  EXPECT_EQ(port::waitEvent(ev.own, 0), port::kWaitTimeout);
  port::unlockMutex(lock);

  reads.add(makeRecord(1, 2));
  ASSERT_TRUE(dev.signal(0, 0, 1));
  waitFill(ev.own, pid, 0, 0, 1, 1);
  EXPECT_EQ(tagOf(read(pid, 0, 0, 1)), 2u);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 1u);
}

TEST_F(StreamTableTest, ReleaseStreamEndsOneStream) {
  ASSERT_EQ(registerStream(0, 0, 7), 1);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  releaseStream(0);
  releaseStream(-1);
  releaseStream(kStreamSlots);
  EXPECT_EQ(magicOf(0), SLOT_HOLE);
  EXPECT_EQ(magicOf(1), SLOT_USED);
  ASSERT_TRUE(waitStreamThreadsAtMost(1, kWaitMs));
  releaseStream(0);  // already free: nothing changes
  EXPECT_EQ(magicOf(0), SLOT_HOLE);
  EXPECT_EQ(streamSubscriberCount(-1), 0u);
  EXPECT_EQ(streamSubscriberCount(kStreamSlots), 0u);
}

TEST_F(StreamTableTest, ReleaseLeavesAStreamThatGainedASubscriber) {
  // A stop-and-release saw no subscriber, then another client subscribed
  // before the release: the stream must stay for that client.
  ensureSubscription(pid, 0, 0, 7);
  int s = findStream(0, 0, 7);
  ASSERT_GE(s, 0);
  ASSERT_EQ(streamSubscriberCount(s), 1u);
  releaseStream(s);
  EXPECT_EQ(magicOf(s), SLOT_USED);
  EXPECT_GE(findSubscription(pid, 0, 0, 7), 0);
}

}  // namespace
}  // namespace qiv::test
