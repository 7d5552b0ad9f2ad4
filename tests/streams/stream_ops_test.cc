// Each client's start, stop, query, clear, fill level and read over its own
// ring, and the pass-through path of a card whose stream operations go
// straight to the device library.
#include <thread>

#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

// Helpers for driving one stream, kind 1 on port 0 of card 0, from the client side. Records travel
// the real path: they are queued in the device double, moved by the stream's thread into the rings
// of started subscriptions, and seen by the test through fill and read. Tests that call deliver
// therefore first set a subscriber event and start the stream, since the wait inside it depends on
// both.
class StreamOpsTest : public StreamsTest {
 protected:
  // Card 0, kind 1 on port 0; `clients` subscribed.
  void openCard(std::initializer_list<uint32_t> clients) {
    ASSERT_EQ(registerStream(0, 0, 1), 1);
    for (uint32_t c : clients) subscribeCard(c, 0);
  }
  // Delivers `n` records (tags from `firstTag`) to the started subscriptions
  // and waits until the client with `own` holds `expect` records.
  void deliver(port::Handle own, uint32_t client, uint32_t firstTag, int n, uint16_t expect) {
    // All records are queued before the single signal, so one wake-up has to drain the whole
    // batch. Tags count up: firstTag 1 with n 3 gives 1, 2, 3, which lets a later read show which
    // record is oldest.
    for (int i = 0; i < n; i++) dev.queueRecord(0, 0, 1, makeRecord(1, firstTag + i));
    ASSERT_TRUE(dev.signal(0, 0, 1));
    // `expect` is the total the ring holds afterwards, including records from before this call,
    // not the number added.
    waitFill(own, client, 0, 0, 1, expect);
  }
  // Holds a port mutex on another thread (this module's mutexes are recursive
  // for their owner, so the test thread itself would always get it).
  class Holder {
   public:
    explicit Holder(port::Handle mutex) {
      held_ = port::createEvent(nullptr);
      done_ = port::createEvent(nullptr);
      // Started only after both events exist, because the thread uses them at once. It also does
      // the unlocking, as a mutex must be released by the thread that owns it.
      t_ = std::thread([this, mutex] {
        port::lockMutex(mutex, port::kInfinite);
        port::setEvent(held_);
        // The bounded wait gives the mutex back after kWaitMs even if the destructor never
        // signals.
        port::waitEvent(done_, kWaitMs);
        port::unlockMutex(mutex);
      });
      // Returning before the lock is held would let the test thread win the race and find the
      // mutex free.
      port::waitEvent(held_, kWaitMs);
    }
    ~Holder() {
      // The order matters: signal, join, then close. The thread may still be waiting on done_
      // until the join returns.
      port::setEvent(done_);
      t_.join();
      port::closeHandle(held_);
      port::closeHandle(done_);
    }

   private:
    port::Handle held_, done_;
    std::thread t_;
  };
};

// Only the first start and the last stop reach the device, steered by the slot's startedCount
// going 0, 1, 2, 1, 0. The device answers 23 and 19 are arbitrary but distinct, so a passed-on
// answer can't be mistaken for RES_OK from the calls in between.
TEST_F(StreamOpsTest, TwoClientsStartAndStopTheDeviceStreamOnce) {
  const uint32_t a = 7001, b = 7002;
  openCard({a, b});
  const StreamKindInfo& k = kindInfo(1);
  dev.setResult(k.stopOrd, 19);
  dev.setResult(k.startOrd, 23);
  port::Handle ev = slot(0).dataEvent;
  // Drops the calls made while opening the card, so the counts below belong to start and stop
  // alone.
  dev.clearCalls();

  EXPECT_EQ(startStream(a, 0, 0, 1), 23);  // first: the device's answer
  EXPECT_EQ(dev.countOf(k.startOrd), 1u);
  ASSERT_EQ(dev.countOf(k.registerOrd), 1u);  // the stream's own event again
  EXPECT_EQ(dev.callsOf(k.registerOrd)[0].args, (std::vector<DevArg>{0, 0, ev}));
  EXPECT_EQ(slot(0).startedCount, 1u);

  EXPECT_EQ(startStream(b, 0, 0, 1), RES_OK);
  EXPECT_EQ(dev.countOf(k.startOrd), 1u);
  EXPECT_EQ(slot(0).startedCount, 2u);

  EXPECT_EQ(stopStream(a, 0, 0, 1), RES_OK);
  EXPECT_EQ(dev.countOf(k.stopOrd), 0u);
  EXPECT_EQ(slot(0).startedCount, 1u);

  EXPECT_EQ(stopStream(b, 0, 0, 1), 19);  // last: the device's answer
  EXPECT_EQ(dev.countOf(k.stopOrd), 1u);
  EXPECT_EQ(slot(0).startedCount, 0u);
  EXPECT_EQ(dev.callsOf(k.stopOrd)[0].args, (std::vector<DevArg>{0, 0}));

  // A failed device start still counts the subscription as started.
  dev.setResult(k.startOrd, 40);
  // The count is back at 0, so this start is a first one again and goes to the device. The 40 is
  // handed on, yet the subscription is marked started, which is why the repeat is refused.
  EXPECT_EQ(startStream(a, 0, 0, 1), 40);
  EXPECT_EQ(slot(0).startedCount, 1u);
  EXPECT_EQ(startStream(a, 0, 0, 1), RES_STREAM_STATE);
}

TEST_F(StreamOpsTest, StartEmptiesTheRingStopKeepsIt) {
  openCard({pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  deliver(ev.own, pid, 1, 3, 3);

  EXPECT_EQ(startStream(pid, 0, 0, 1), RES_STREAM_STATE);  // not emptied
  EXPECT_EQ(fill(pid, 0, 0, 1), 3);
  EXPECT_EQ(stopStream(pid, 0, 0, 1), RES_OK);
  EXPECT_EQ(stopStream(pid, 0, 0, 1), RES_STREAM_STATE);
  // Records come out oldest first: tag 1 is taken and 2 of the 3 remain.
  EXPECT_EQ(tagOf(read(pid, 0, 0, 1)), 1u);  // still readable after the stop
  EXPECT_EQ(fill(pid, 0, 0, 1), 2);

  // Planted straight into the table, as no record was really lost; the start must reset this count
  // along with the ring.
  subscriberTable[findSubscription(pid, 0, 0, 1)].lostCount = 5;
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  EXPECT_EQ(fill(pid, 0, 0, 1), 0);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 0u);
}

TEST_F(StreamOpsTest, ClearRingKeepsLostCountAndStarted) {
  openCard({pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  deliver(ev.own, pid, 1, 2, 2);
  int k = findSubscription(pid, 0, 0, 1);
  subscriberTable[k].lostCount = 4;
  EXPECT_EQ(clearRing(pid, 0, 0, 1), RES_OK);
  EXPECT_EQ(fill(pid, 0, 0, 1), 0);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 4u);
  EXPECT_EQ(sub(k).started, 1);
  // Tag 10 can't be confused with the cleared records 1 and 2.
  deliver(ev.own, pid, 10, 1, 1);  // still started: the next record arrives
  EXPECT_EQ(tagOf(read(pid, 0, 0, 1)), 10u);
}

TEST_F(StreamOpsTest, ReadingAnEmptyRingClearsOnlyThePresenceField) {
  ASSERT_EQ(registerStream(0, 0, 4), 1);  // presence at byte 2
  ASSERT_EQ(registerStream(0, 0, 1), 1);  // presence at byte 4
  subscribeCard(pid, 0);
  // An empty ring is reported as RES_OK with a zero presence field, not as an error. With the area
  // prefilled with 0xEE, kind 4 must zero bytes 2 to 5 and kind 1 bytes 4 to 7, and nothing else.
  for (StreamKind kind : {4u, 1u}) {
    const StreamKindInfo& k = kindInfo(kind);
    std::vector<uint8_t> area(k.recordSize, 0xEE);
    int32_t r = readRecord(pid, 0, 0, kind, area.data(), k.recordSize);
    EXPECT_EQ(r, RES_OK);
    for (uint32_t i = 0; i < k.recordSize; i++) {
      bool presence = i >= k.presenceOffset && i < k.presenceOffset + 4;
      ASSERT_EQ(area[i], presence ? 0 : 0xEE) << "kind " << kind << " byte " << i;
    }
  }
}

TEST_F(StreamOpsTest, ReadCopiesNoMoreThanTheCallersArea) {
  openCard({pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  // makeRecord fills the record with the tag's low byte, so byte 19, the last one inside a 20-byte
  // area, reads 0x5A, while byte 20 keeps the 0xEE of the prefill.
  deliver(ev.own, pid, 0x5A5A5A5A, 1, 1);
  std::vector<uint8_t> area(64, 0xEE);
  ASSERT_EQ(readRecord(pid, 0, 0, 1, area.data(), 20), RES_OK);
  EXPECT_EQ(area[19], 0x5A);
  EXPECT_EQ(area[20], 0xEE);
  // An area too small for the presence field is left alone when empty.
  ASSERT_EQ(readRecord(pid, 0, 0, 1, area.data(), 6), RES_OK);
  // The presence field ends at byte 8, beyond the 6 bytes offered, so the 1 left by the previous
  // read must survive. That read had already taken the only record.
  EXPECT_EQ(area[4], 0x01);
}

TEST_F(StreamOpsTest, RingFillAndQuery) {
  openCard({pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  const StreamKindInfo& k = kindInfo(1);
  // The state comes back through the third argument, the caller's buffer; 7 shows that it was the
  // device that wrote it.
  dev.onCall(k.queryOrd, [](const DevArg* args, int) {
    int16_t state = 7;
    std::memcpy(reinterpret_cast<void*>(args[2]), &state, 2);
    return 1;
  });
  uint8_t state[2] = {0xAA, 0xAA};
  EXPECT_EQ(queryStreamState(pid, 0, 0, 1, state), RES_OK);  // not started: 0, no device call
  EXPECT_EQ(state[0] | state[1], 0);
  EXPECT_EQ(dev.countOf(k.queryOrd), 0u);

  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  deliver(ev.own, pid, 1, 3, 3);
  uint16_t cap = 0;
  EXPECT_EQ(fill(pid, 0, 0, 1, &cap), 3);
  EXPECT_EQ(cap, kCardRingCapacity);
  EXPECT_EQ(queryStreamState(pid, 0, 0, 1, state), RES_OK);
  EXPECT_EQ(state[0], 7);
  EXPECT_EQ(dev.countOf(k.queryOrd), 1u);
}

TEST_F(StreamOpsTest, MissingStreamOrSubscription) {
  const uint32_t stranger = 7100;
  openCard({pid});
  uint8_t two[2] = {1, 1}, cap[2];
  std::vector<uint8_t> rec(54, 0xEE);
  struct Case {
    uint32_t client;
    uint16_t port;
  } cases[] = {{stranger, 0}, {pid, 3}};  // no subscription; no stream
  // Both cases must fail alike. Start and stop answer RES_NOT_OPEN, the ring operations
  // RES_STREAM_STATE, and the query succeeds with state 0. A refused read leaves the caller's
  // buffer untouched.
  for (const Case& c : cases) {
    EXPECT_EQ(startStream(c.client, 0, c.port, 1), RES_NOT_OPEN);
    EXPECT_EQ(stopStream(c.client, 0, c.port, 1), RES_NOT_OPEN);
    EXPECT_EQ(clearRing(c.client, 0, c.port, 1), RES_STREAM_STATE);
    EXPECT_EQ(ringFill(c.client, 0, c.port, 1, two, cap), RES_STREAM_STATE);
    EXPECT_EQ(readRecord(c.client, 0, c.port, 1, rec.data(), 54), RES_STREAM_STATE);
    EXPECT_EQ(rec[4], 0xEE);
    EXPECT_EQ(queryStreamState(c.client, 0, c.port, 1, two), RES_OK);
    EXPECT_EQ(two[0] | two[1], 0);
    EXPECT_EQ(lostRecords(c.client, 0, c.port, 1), 0u);
  }
  EXPECT_EQ(dev.countOf(kindInfo(1).startOrd), 0u);
}

TEST_F(StreamOpsTest, PassThroughCardGoesStraightToTheDevice) {
  openCard({pid});
  setCardDirect(0, true);
  dev.clearCalls();
  dev.setResult(kindInfo(2).startOrd, 81);
  dev.setResult(kindInfo(2).stopOrd, 82);
  dev.setResult(kindInfo(2).queryOrd, 83);
  dev.setResult(kindInfo(2).readOrd, 84);
  uint8_t out[2], cap[2];
  std::vector<uint8_t> rec(76, 0xEE);
  // No stream of kind 2 was registered on port 3, so these answers show that a pass-through card
  // needs no table entry. Query and read hand the caller's own buffer address to the device.
  EXPECT_EQ(startStream(pid, 0, 3, 2), 81);
  EXPECT_EQ(stopStream(pid, 0, 3, 2), 82);
  EXPECT_EQ(queryStreamState(pid, 0, 3, 2, out), 83);
  EXPECT_EQ(readRecord(pid, 0, 3, 2, rec.data(), 76), 84);
  struct Expect {
    uint16_t ord;
    std::vector<DevArg> args;
  } expect[] = {
      {kindInfo(2).startOrd, {0, 3}},
      {kindInfo(2).stopOrd, {0, 3}},
      {kindInfo(2).queryOrd, {0, 3, addr(out)}},
      {kindInfo(2).readOrd, {0, 3, addr(rec.data())}},
  };
  std::vector<DeviceCall> calls = dev.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(calls[i].ordinal, expect[i].ord);
    EXPECT_EQ(calls[i].args, expect[i].args);
  }
  // The ring operations answer without the device.
  EXPECT_EQ(clearRing(pid, 0, 3, 2), RES_OK);
  uint16_t count = 1, capacity = 0;
  // Port 0, kind 1 does have a subscription; its empty ring is reported with the usual capacity.
  EXPECT_EQ(ringFill(pid, 0, 0, 1, out, cap), RES_OK);
  std::memcpy(&count, out, 2);
  std::memcpy(&capacity, cap, 2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(capacity, kCardRingCapacity);
  // A kind without the operation answers 5, without a device call.
  EXPECT_EQ(queryStreamState(pid, 0, 0, 20, out), RES_NOT_OPEN);
  EXPECT_EQ(startStream(pid, 0, 0, 17), RES_NOT_OPEN);
  EXPECT_EQ(stopStream(pid, 0, 0, 17), RES_NOT_OPEN);
  EXPECT_EQ(readRecord(pid, 0, 0, 17, rec.data(), 0), RES_NOT_OPEN);
  EXPECT_EQ(startStream(pid, 0, 0, 9), RES_NOT_OPEN);
  // Still the four calls from above, so neither the ring operations nor the refused kinds touched
  // the device.
  EXPECT_EQ(dev.calls().size(), 4u);
  EXPECT_EQ(lostRecords(pid, 0, 0, 1), 0u);

  // Card indexes outside 0..15 are never pass-through (and never read outside
  // the flags).
  setCardDirect(16, true);
  EXPECT_FALSE(isCardDirect(16));
  EXPECT_EQ(startStream(pid, 16, 0, 2), RES_NOT_OPEN);
}

TEST_F(StreamOpsTest, BusyRingLockAnswers34AndChangesNothing) {
  openCard({pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  deliver(ev.own, pid, 1, 2, 2);
  // Stopped first because a started subscription is refused with RES_STREAM_STATE, which would
  // hide the busy answer expected from startStream below.
  ASSERT_EQ(stopStream(pid, 0, 0, 1), RES_OK);
  {
    // The block's end destroys the holder and frees the lock, which the last read needs.
    Holder busy(slot(0).ringLock);
    std::vector<uint8_t> rec(54, 0xEE);
    EXPECT_EQ(readRecord(pid, 0, 0, 1, rec.data(), 54), RES_RING_BUSY);
    EXPECT_EQ(rec[4], 0xEE);
    EXPECT_EQ(clearRing(pid, 0, 0, 1), RES_RING_BUSY);
    EXPECT_EQ(startStream(pid, 0, 0, 1), RES_RING_BUSY);  // after 1000 ms, not reset
    // The fill level is answered even while another thread holds the ring lock.
    EXPECT_EQ(fill(pid, 0, 0, 1), 2);
    EXPECT_EQ(sub(findSubscription(pid, 0, 0, 1)).started, 0);
    EXPECT_EQ(slot(0).startedCount, 0u);
  }
  // Tag 1 is still the oldest record, so the refused read, clear and start took nothing from the
  // ring.
  EXPECT_EQ(tagOf(read(pid, 0, 0, 1)), 1u);
}

}  // namespace
}  // namespace qiv::test
