// Many client threads against one stream thread that produces at full speed:
// every record ends up in exactly the rings that were started or in their
// lostCount, startedCount stays exact, and the device stream is started and
// stopped exactly on the transitions.
#include <atomic>
#include <string>
#include <thread>

#include "tests/streams/stream_fixture.h"
#include "tests/support/barrier.h"

namespace qiv::test {
namespace {

uint32_t seqOf(const std::vector<uint8_t>& r) { return NumberedReads::numberOf(r.data()); }
uint32_t presenceOf1(const std::vector<uint8_t>& r) {
  uint32_t v;
  std::memcpy(&v, r.data() + 4, 4);
  return v & ~OVERFLOW_MARK;
}

// What one started period of a subscription delivered, checked as it goes:
// numbers only rise, and every number skipped was counted as lost.
struct Period {
  uint32_t first = 0, last = 0, received = 0, gaps = 0;
  std::string error;
  void take(uint32_t seq) {
    if (received > 0 && seq <= last && error.empty())
      error = "record " + std::to_string(seq) + " after " + std::to_string(last);
    if (received == 0) {
      first = seq;
    } else {
      gaps += seq - last - 1;
    }
    last = seq;
    received++;
  }
};

class StreamsConcurrencyTest : public StreamsTest {
 protected:
  // Puts a server-side event in a subscription, the way setSubscriberEvent
  // does, for clients other than this process.
  void attachEvent(uint32_t client, StreamKind kind, port::Handle ev) {
    int k = findSubscription(client, 0, 0, kind);
    ASSERT_GE(k, 0);
    port::Handle lock = streamTable[subscriberTable[k].stream].ringLock;
    port::lockMutex(lock, port::kInfinite);
    // Stored whole, as setSubscriberEvent does: another client's release
    // looks at every subscription's event without this lock.
    std::atomic_ref<port::Handle>(subscriberTable[k].clientEvent).store(ev, std::memory_order_release);
    port::unlockMutex(lock);
  }
  // Reads one record; true when there was one.
  bool readOne(uint32_t client, std::vector<uint8_t>& rec) {
    int32_t r = readRecord(client, 0, 0, 1, rec.data(), 54);
    EXPECT_EQ(r, RES_OK);
    return r == RES_OK && presenceOf1(rec) != 0;
  }
};

TEST_F(StreamsConcurrencyTest, EveryRecordIsDeliveredOrCountedWhileClientsComeAndGo) {
  NumberedReads& producer = numbered(1, false);
  dev.setRecording(false);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  ASSERT_EQ(registerStream(0, 0, 17), 1);

  // Steady clients: started before the first record, read to the end.
  const int kSteady = 2;
  const uint32_t steadyPid[kSteady] = {8101, 8102};
  port::Handle steadyEv[kSteady];
  for (int i = 0; i < kSteady; i++) {
    subscribeCard(steadyPid[i], 0);
    steadyEv[i] = port::createEvent(nullptr);
    attachEvent(steadyPid[i], 1, steadyEv[i]);
    ASSERT_EQ(startStream(steadyPid[i], 0, 0, 1), RES_OK);
  }
  std::atomic<bool> stopped{false};
  Period steady[kSteady];
  uint32_t steadyLost[kSteady] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSteady; i++) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> rec(54);
      for (;;) {
        if (readOne(steadyPid[i], rec)) {
          steady[i].take(seqOf(rec));
          continue;
        }
        if (stopped.load()) {
          uint32_t lost = lostRecords(steadyPid[i], 0, 0, 1);
          if (steady[i].received + lost == producer.last.load()) {
            steadyLost[i] = lost;
            return;
          }
        }
        if (port::waitEvent(steadyEv[i], kWaitMs) != port::kWaitSignalled) {
          ADD_FAILURE() << "steady client " << i << " starved";
          return;
        }
      }
    });
  }

  // Churning clients: subscribe, start, read a little, stop or not, clear,
  // unsubscribe, again and again. The first one uses events given the way a
  // client gives them; the others get server-side events.
  const int kChurn = 4, kRounds = 25;
  std::atomic<int> churnErrors{0};
  for (int c = 0; c < kChurn; c++) {
    threads.emplace_back([&, c] {
      const uint32_t me = c == 0 ? pid : 8200 + c;
      std::vector<uint8_t> rec(54);
      for (int round = 0; round < kRounds; round++) {
        subscribeCard(me, 0);
        port::Handle wait;
        if (c == 0) {
          ClientEvent ev = makeClientEvent();
          if (setSubscriberEvent(me, 0, 0, ev.given, 1) != RES_OK) churnErrors++;
          wait = ev.own;
        } else {
          wait = port::createEvent(nullptr);
          attachEvent(me, 1, wait);
        }
        if (startStream(me, 0, 0, 1) != RES_OK) churnErrors++;
        Period p;
        for (int got = 0; got < 20;) {
          if (readOne(me, rec)) {
            p.take(seqOf(rec));
            got++;
          } else if (port::waitEvent(wait, kWaitMs) != port::kWaitSignalled) {
            churnErrors++;
            break;
          }
        }
        if (round % 5 == 4) clearRing(me, 0, 0, 1);
        bool stop = round % 3 != 2;  // every third round ends by unsubscribing while started
        if (stop) {
          if (stopStream(me, 0, 0, 1) != RES_OK) churnErrors++;
          // Stopped: what is left is readable, and nothing more arrives.
          while (readOne(me, rec)) p.take(seqOf(rec));
          if (fill(me, 0, 0, 1) != 0) churnErrors++;
          if (round % 5 != 4 && p.gaps > lostRecords(me, 0, 0, 1)) churnErrors++;
        }
        if (!p.error.empty()) {
          ADD_FAILURE() << p.error;
          churnErrors++;
        }
        unsubscribeCard(me, 0);
        if (c == 0) port::closeHandle(wait);  // the test's own handle; the given one was the server's
      }
    });
  }

  producer.producing = true;
  ASSERT_TRUE(dev.signal(0, 0, 1));
  for (int i = kSteady; i < kSteady + kChurn; i++) threads[i].join();
  producer.producing = false;
  // The thread reads "nothing" once it has fanned out the last record.
  ASSERT_EQ(port::waitEvent(producer.idle, kWaitMs), port::kWaitSignalled);
  stopped = true;
  for (int i = 0; i < kSteady; i++) port::setEvent(steadyEv[i]);
  for (int i = 0; i < kSteady; i++) threads[i].join();

  EXPECT_EQ(churnErrors.load(), 0);
  const uint32_t total = producer.last.load();
  EXPECT_GT(total, 0u);
  for (int i = 0; i < kSteady; i++) {
    const Period& p = steady[i];
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_EQ(p.received + steadyLost[i], total) << i;
    // Every record not delivered is a lost one: before the first, between, after the last.
    if (p.received > 0) {
      EXPECT_EQ((p.first - 1) + p.gaps + (total - p.last), steadyLost[i]) << i;
    }
  }
  StreamSlot s;
  snapshotStreamSlot(0, &s);
  EXPECT_EQ(s.startedCount, static_cast<uint32_t>(kSteady));
  // Only the steady subscriptions are left.
  int left = 0;
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription u;
    snapshotSubscription(k, &u);
    if (u.magic == SLOT_USED) {
      left++;
      EXPECT_TRUE(u.clientPid == steadyPid[0] || u.clientPid == steadyPid[1]) << u.clientPid;
    }
  }
  EXPECT_EQ(left, kSteady * 2);  // kind 1 and kind 17 each
}

TEST_F(StreamsConcurrencyTest, DeviceStartAndStopHappenExactlyOnTheTransitions) {
  std::mutex logMu;
  std::string log;  // 'S' for each device start, 'T' for each device stop
  // The device calls take a while, so that other clients come by meanwhile.
  auto slowLog = [&](char what) {
    for (int i = 0; i < 300; i++) std::this_thread::yield();
    std::lock_guard<std::mutex> l(logMu);
    log += what;
  };
  const StreamKindInfo& k = kindInfo(1);
  dev.onCall(k.startOrd, [&](const DevArg*, int) {
    slowLog('S');
    return 1;
  });
  dev.onCall(k.stopOrd, [&](const DevArg*, int) {
    slowLog('T');
    return 1;
  });
  dev.setRecording(false);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  // Every round all clients start at once, then all stop at once: one device
  // start and one device stop per round, whatever the interleaving.
  const int kClients = 4, kRounds = 200;
  for (int c = 0; c < kClients; c++) subscribeCard(9000 + c, 0);
  std::atomic<int> errors{0};
  test::Barrier together(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      const uint32_t me = 9000 + c;
      for (int r = 0; r < kRounds; r++) {
        together.arrive_and_wait();
        if (startStream(me, 0, 0, 1) != RES_OK) errors++;
        together.arrive_and_wait();
        if (stopStream(me, 0, 0, 1) != RES_OK) errors++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  StreamSlot s;
  snapshotStreamSlot(0, &s);
  EXPECT_EQ(s.startedCount, 0u);
  std::string expect;
  for (int r = 0; r < kRounds; r++) expect += "ST";
  EXPECT_EQ(log, expect);
}

TEST_F(StreamsConcurrencyTest, UnsubscribeWhileStartedKeepsTheCountExact) {
  dev.setRecording(false);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  const int kClients = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      const uint32_t me = 9100 + c;
      for (int r = 0; r < kRounds; r++) {
        subscribeCard(me, 0);
        startStream(me, 0, 0, 1);
        if (r % 2 == 0) stopStream(me, 0, 0, 1);
        unsubscribeCard(me, 0);
      }
      subscribeCard(me, 0);
      startStream(me, 0, 0, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  StreamSlot s;
  snapshotStreamSlot(0, &s);
  EXPECT_EQ(s.startedCount, static_cast<uint32_t>(kClients));
}

TEST_F(StreamsConcurrencyTest, TwoClientsMakingTheSameLargeRecordStreamGetOneStream) {
  dev.setRecording(false);
  const int kRounds = 30;
  for (int r = 0; r < kRounds; r++) {
    const uint16_t card = static_cast<uint16_t>(r % 16), port = static_cast<uint16_t>(r / 16);
    const StreamKind kind = r % 2 == 0 ? 7 : 21;
    test::Barrier together(2);
    std::thread a([&] {
      together.arrive_and_wait();
      ensureSubscription(1, card, port, kind);
    });
    std::thread b([&] {
      together.arrive_and_wait();
      ensureSubscription(2, card, port, kind);
    });
    a.join();
    b.join();
    int streams = 0;
    for (int i = 0; i < kStreamSlots; i++) {
      StreamSlot s;
      snapshotStreamSlot(i, &s);
      streams += s.magic == SLOT_USED && s.card == card && s.port == port && s.kind == kind;
    }
    ASSERT_EQ(streams, 1) << "round " << r;
    int s = findStream(card, port, kind);
    EXPECT_EQ(streamSubscriberCount(s), 2u) << "round " << r;
    EXPECT_GE(findSubscription(1, card, port, kind), 0);
    EXPECT_GE(findSubscription(2, card, port, kind), 0);
  }
}

}  // namespace
}  // namespace qiv::test
