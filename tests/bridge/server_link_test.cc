// The bridge's link to the local server, against the real qivserverd on the
// simulated device library: streams opened for their first want and closed
// after their last, records handed out in order with the marks and lost
// counts of the link's subscription, refusals with the server's codes, a
// sink that takes nothing, and a server that goes and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "bridge/server_link.h"
#include "core/families/record_reads.h"
#include "devsim/models.h"
#include "tests/faults/fault_server.h"

namespace qiv::bridge {
namespace {

using test::FaultServer;
using test::pollUntil;
using test::serverStatus;

// Keeps every batch it is given (or refuses them all).
class Collector : public FeedSink {
 public:
  explicit Collector(bool take = true) : take_(take) {}
  bool hasRoom() override { return room_.load(); }
  std::atomic<bool> room_{true};
  bool publish(const StreamKey& key, const FeedBatch& b) override {
    std::lock_guard<std::mutex> l(mu_);
    ++batches_;
    if (!take_) return false;
    for (uint32_t i = 0; i < b.count; ++i) {
      const uint8_t* r = b.data + static_cast<size_t>(i) * b.recordSize;
      Rec rec;
      rec.key = key;
      rec.epoch = b.epoch;
      rec.index = b.firstIndex + i;
      std::memcpy(&rec.seq, r + devsim::kRecSeqAt, 4);
      uint32_t presence;
      std::memcpy(&presence, r + recordReadOf(key.kind)->presenceOffset, 4);
      rec.overflow = (presence & 0x8000) != 0;
      rec.lostAfter = b.lostAfter;
      rec.stamp = b.stamps != nullptr ? b.stamps[i] : 0;
      recs_.push_back(rec);
    }
    return true;
  }
  struct Rec {
    StreamKey key;
    uint64_t epoch, index;
    uint32_t seq, lostAfter;
    bool overflow;
    uint64_t stamp;  // wall time, ns since 1970 (0: none came)
  };
  std::vector<Rec> recs() {
    std::lock_guard<std::mutex> l(mu_);
    return recs_;
  }
  size_t batches() {
    std::lock_guard<std::mutex> l(mu_);
    return batches_;
  }

 private:
  const bool take_;
  std::mutex mu_;
  std::vector<Rec> recs_;
  size_t batches_ = 0;
};

FeedReport reportOf(const ServerLink& link, const StreamKey& k) {
  for (const FeedReport& r : link.feeds())
    if (r.key == k) return r;
  return FeedReport{};
}

// Card records of this process in the server's books.
int cardsHeldByMe() {
  auto st = serverStatus();
  int n = 0;
  for (uint32_t i = 0; i < st->cardRecordCount; ++i) n += st->cards[i].clientPid == port::currentProcessId();
  return n;
}

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useOwnObjectNamespace();
    test::useDeviceConfig("card 0 1\ncard 1 1\nrate all 2000\ncard-event 0\n");
    server_.start();
  }
  FaultServer server_;
};

TEST_F(ServerLinkTest, OpensForTheFirstWantAndClosesAfterTheLast) {
  Collector sink;
  const uint64_t wallBefore = port::wallClockNs();
  ServerLink link(&sink, 0xFFFF);
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(pollUntil([&] { return link.up(); }, 10000));
  EXPECT_EQ(link.cards().size(), 2u);
  const StreamKey a{0, 0, 1}, b{0, 0, 4};
  link.want({a, b});
  ASSERT_TRUE(pollUntil([&] { return sink.recs().size() > 500; }, 10000));
  EXPECT_EQ(reportOf(link, a).state, FeedState::Serving);
  EXPECT_EQ(cardsHeldByMe(), 1);  // one open for both streams of the card
  link.want({b});                 // the card stays open for the other stream
  ASSERT_TRUE(pollUntil([&] { return link.feeds().size() == 1; }, 5000));
  EXPECT_EQ(cardsHeldByMe(), 1);
  link.want({});
  ASSERT_TRUE(pollUntil([&] { return cardsHeldByMe() == 0; }, 2000)) << "the card stayed open";
  const uint64_t wallAfter = port::wallClockNs();

  // Each stream's records in order, each index once, none lost at this rate,
  // each with the server's stamp as wall time: in order, within the run.
  for (const StreamKey& k : {a, b}) {
    uint64_t nextIndex = 0, lastStamp = 0;
    uint32_t lastSeq = 0;
    size_t n = 0;
    for (const Collector::Rec& r : sink.recs()) {
      if (!(r.key == k)) continue;
      EXPECT_EQ(r.index, nextIndex++);
      if (n++ > 0) {
        EXPECT_EQ(r.seq, lastSeq + 1);
      }
      EXPECT_GE(r.stamp, lastStamp) << "record " << r.index;
      EXPECT_GE(r.stamp, wallBefore) << "record " << r.index;
      EXPECT_LE(r.stamp, wallAfter) << "record " << r.index;
      lastStamp = r.stamp;
      lastSeq = r.seq;
      EXPECT_FALSE(r.overflow);
      EXPECT_EQ(r.lostAfter, 0u);
    }
    EXPECT_GT(n, 0u);
  }
  link.stop();
}

TEST_F(ServerLinkTest, RefusalsCarryTheServersCodesAndHoldNothing) {
  Collector sink;
  ServerLink link(&sink, 0x0003);  // cards 0 and 1 only
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(pollUntil([&] { return link.up(); }, 10000));
  struct Case {
    StreamKey key;
    int32_t result;
    const char* says;
  } cases[] = {
      {{1, 9, 1}, 5, "not open"},            // no such port: the server's own code
      {{2, 0, 1}, 5, "does not serve card"},  // outside --cards
      {{0, 0, 17}, 5, "no records"},          // the card event carries none
  };
  std::vector<StreamKey> keys;
  for (const Case& c : cases) keys.push_back(c.key);
  link.want(keys);
  ASSERT_TRUE(pollUntil([&] {
    for (const Case& c : cases) {
      if (reportOf(link, c.key).state != FeedState::Refused) return false;
    }
    return true;
  }, 10000));
  for (const Case& c : cases) {
    FeedReport r = reportOf(link, c.key);
    EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
    EXPECT_EQ(r.result, c.result) << r.text;
  }
  // A refused stream leaves no card open.
  ASSERT_TRUE(pollUntil([&] { return cardsHeldByMe() == 0; }, 2000));
  link.stop();
}

TEST_F(ServerLinkTest, ASinkThatTakesNothingNeverHoldsUpTheStream) {
  Collector sink(false);
  ServerLink link(&sink, 0xFFFF);
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(pollUntil([&] { return link.up(); }, 10000));
  const StreamKey k{0, 0, 1};
  link.want({k});
  // The ring is read on and the records counted as dropped, never lost in
  // the server.
  ASSERT_TRUE(pollUntil([&] { return reportOf(link, k).dropped > 2000; }, 10000));
  EXPECT_EQ(reportOf(link, k).published, 0u);
  auto st = serverStatus();
  for (uint32_t i = 0; i < st->subscriptionCount; ++i) {
    if (st->subscriptions[i].clientPid == port::currentProcessId()) {
      EXPECT_EQ(st->subscriptions[i].lostCount, 0u);
    }
  }
  link.stop();
  EXPECT_TRUE(pollUntil([&] { return cardsHeldByMe() == 0; }, 2000));
}

// A sink without room: the link reads nothing, so the server's ring fills and
// drops, and when room comes back the records carry the overflow mark and the
// lost count exactly as a local client's would.
TEST_F(ServerLinkTest, ASinkWithoutRoomLeavesTheLossToTheRingWithItsMarks) {
  server_.stop();
  test::useDeviceConfig("card 0 1\nrate 4 100000\nqueue 65536\ncard-event 0\n");
  server_.start();
  Collector sink;
  ServerLink link(&sink, 0xFFFF);
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(pollUntil([&] { return link.up(); }, 10000));
  const StreamKey k{0, 0, 4};
  link.want({k});
  ASSERT_TRUE(pollUntil([&] { return !sink.recs().empty(); }, 10000));
  sink.room_ = false;
  // The ring (32768 records or what the server gives) overflows at this rate.
  ASSERT_TRUE(pollUntil([&] {
    auto st = serverStatus();
    for (uint32_t i = 0; i < st->subscriptionCount; ++i)
      if (st->subscriptions[i].clientPid == port::currentProcessId() && st->subscriptions[i].kind == 4 &&
          st->subscriptions[i].lostCount > 1000)
        return true;
    return false;
  }, 10000));
  const size_t before = sink.recs().size();
  sink.room_ = true;
  ASSERT_TRUE(pollUntil([&] { return sink.recs().size() > before + 40000; }, 10000));
  std::vector<Collector::Rec> recs = sink.recs();
  // The ring kept the oldest records and marked the oldest unread one; the
  // records it dropped show as a gap in the sequence, and as its lost count.
  size_t marked = 0, gaps = 0;
  uint32_t lostSeen = 0;
  for (size_t i = before; i < recs.size(); ++i) {
    marked += recs[i].overflow;
    gaps += recs[i].seq != recs[i - 1].seq + 1;
    lostSeen = std::max(lostSeen, recs[i].lostAfter);
  }
  EXPECT_GE(marked, 1u);
  EXPECT_GE(gaps, 1u);
  EXPECT_GT(lostSeen, 1000u);
  link.stop();
}

TEST_F(ServerLinkTest, AServerThatGoesIsNoticedAndTheNextOneServesAgain) {
  Collector sink;
  ServerLink link(&sink, 0xFFFF);
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(pollUntil([&] { return link.up(); }, 10000));
  const StreamKey k{0, 0, 1};
  link.want({k});
  ASSERT_TRUE(pollUntil([&] { return reportOf(link, k).state == FeedState::Serving; }, 10000));
  const uint64_t firstEpoch = reportOf(link, k).epoch;
  server_.kill();
  ASSERT_TRUE(pollUntil([&] { return !link.up() && reportOf(link, k).state == FeedState::ServerGone; }, 5000));
  server_.start();
  ASSERT_TRUE(pollUntil([&] { return link.up() && reportOf(link, k).state == FeedState::Serving; }, 15000));
  EXPECT_EQ(link.logins(), 2u);
  EXPECT_NE(reportOf(link, k).epoch, firstEpoch);  // readers see the stream began anew
  const size_t before = sink.recs().size();
  ASSERT_TRUE(pollUntil([&] { return sink.recs().size() > before + 100; }, 10000));
  link.stop();
  EXPECT_TRUE(pollUntil([&] { return cardsHeldByMe() == 0; }, 2000));
}

}  // namespace
}  // namespace qiv::bridge
