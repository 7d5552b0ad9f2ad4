// The batch read against the one-record read: two clients subscribed to the
// same stream get the same records fanned out; one reads a record per call,
// the other many per call. Both must see the same records, in the same order,
// with the same overflow marks, and the same lostCount and fill level.
#include <thread>

#include "core/families/families.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

class BatchReadTest : public StreamsTest {
 protected:
  static constexpr uint32_t kSingle = 7101, kBatch = 7102, kDirect = 7103;
  static constexpr uint32_t kClients[] = {kSingle, kBatch, kDirect};

  // Card 0, port 0 of `kind`, both clients subscribed and started.
  void openAndStart(StreamKind kind) {
    kind_ = kind;
    ASSERT_EQ(registerStream(0, 0, kind), 1);
    stream_ = findStream(0, 0, kind);
    ASSERT_GE(stream_, 0);
    for (uint32_t c : kClients) {
      subscribeCard(c, 0);
      ASSERT_EQ(startStream(c, 0, 0, kind), RES_OK);
    }
    mapDirect();
  }
  // The third client reads its ring directly, mapped as the client library
  // maps it.
  void mapDirect() {
    direct_ = std::make_unique<DirectReader>(kDirect, 0, 0, kind_);
    ASSERT_EQ(direct_->map(), RES_OK);
  }
  // Hands `n` records (tags from `tag`) to the stream's rings the way the
  // stream thread does: one group under the ring lock.
  void feed(uint32_t tag, int n) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<uint8_t> group;
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> r = makeRecord(kind_, tag + i);
      group.insert(group.end(), r.begin(), r.end());
    }
    StreamSlot s = slot(stream_);
    ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
    // Groups are at most a read-ahead long on the stream thread; any length
    // keeps the same ring rules, so feed in such groups.
    int per = streamReadAhead(size);
    for (int i = 0; i < n; i += per)
      fanOutRecords(stream_, s.generation, group.data() + static_cast<size_t>(i) * size,
                    std::min(per, n - i));
    port::unlockMutex(s.ringLock);
  }
  // Up to `max` records (0: all) through the one-record read.
  std::vector<std::vector<uint8_t>> readSingly(uint32_t max) {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      if (max != 0 && out.size() == max) break;
      int32_t r;
      std::vector<uint8_t> rec = read(kSingle, 0, 0, kind_, &r);
      EXPECT_EQ(r, RES_OK);
      if (presenceOf(rec, kind_) == 0) break;
      out.push_back(rec);
    }
    return out;
  }
  // Up to `max` records (0: all) through the batch read, in calls of at most
  // `perCall` records.
  std::vector<std::vector<uint8_t>> readBatched(uint32_t max, uint32_t perCall) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(kBatchRecordSpace, 0xEE);
    for (;;) {
      uint32_t want = std::min(perCall, kBatchRecordSpace / size);
      if (max != 0) want = std::min<uint32_t>(want, max - static_cast<uint32_t>(out.size()));
      if (want == 0) break;
      RecordBatch b;
      EXPECT_EQ(readRecords(kBatch, 0, 0, kind_, area.data(), kBatchRecordSpace, want, &b), RES_OK);
      EXPECT_EQ(b.recordSize, size);
      EXPECT_LE(b.count, want);
      EXPECT_EQ(b.remaining, fill(kBatch, 0, 0, kind_));
      EXPECT_EQ(b.lostCount, lostRecords(kBatch, 0, 0, kind_));
      for (uint32_t i = 0; i < b.count; i++)
        out.emplace_back(area.begin() + i * size, area.begin() + (i + 1) * size);
      if (b.count < want) break;
    }
    return out;
  }

  StreamKind kind_ = 0;
  int stream_ = -1;
  std::unique_ptr<DirectReader> direct_;
};

// A step: feed `feed` records, then read `read` of them (0: until empty).
struct Step {
  int feed;
  uint32_t read;
};
struct Case {
  const char* name;
  StreamKind kind;
  uint32_t perCall;  // records per batch read call
  std::vector<Step> steps;
};

TEST_F(BatchReadTest, BothPathsHandOutTheSameRecordsMarksAndLosses) {
  const std::vector<Case> cases = {
      // Kind 4: 288-byte records, presence field at byte 2.
      {"overflow, then drain", 4, 32, {{600, 0}, {5, 0}}},
      {"read part of a full ring, overflow again", 4, 7, {{530, 10}, {20, 3}, {1, 0}, {700, 511}, {3, 0}}},
      {"the ring wraps under a batch", 4, 32, {{400, 300}, {300, 0}, {512, 0}, {513, 1}, {2, 0}}},
      {"one record per batch", 4, 1, {{515, 2}, {4, 0}}},
      // Kind 1: 54-byte records, presence at byte 4; more fit in one block.
      {"small records", 1, 174, {{1000, 100}, {50, 0}, {10, 0}}},
      // Kind 7: two records per block.
      {"large records", 7, 2, {{300, 5}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamsInit();
    ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
    if (c.kind == 7) {
      ASSERT_EQ(registerStream(0, 0, 7), 1);
      stream_ = findStream(0, 0, 7);
      kind_ = 7;
      for (uint32_t cl : kClients) {
        ensureSubscription(cl, 0, 0, 7);
        ASSERT_EQ(startStream(cl, 0, 0, 7), RES_OK);
      }
      mapDirect();
    } else {
      openAndStart(c.kind);
    }
    uint32_t tag = 1;
    for (const Step& s : c.steps) {
      feed(tag, s.feed);
      tag += s.feed;
      auto one = readSingly(s.read);
      auto many = readBatched(s.read, c.perCall);
      uint32_t directLost = 0;
      auto direct = direct_->take(s.read, c.perCall, &directLost);
      ASSERT_EQ(one.size(), many.size()) << "after feeding up to tag " << tag;
      ASSERT_EQ(one.size(), direct.size()) << "after feeding up to tag " << tag;
      for (size_t i = 0; i < one.size(); i++) {
        ASSERT_EQ(one[i], many[i]) << "record " << i << " tag " << tagOf(one[i]);
        ASSERT_EQ(one[i], direct[i]) << "record " << i << " tag " << tagOf(one[i]);
      }
      EXPECT_EQ(lostRecords(kSingle, 0, 0, kind_), lostRecords(kBatch, 0, 0, kind_));
      EXPECT_EQ(lostRecords(kSingle, 0, 0, kind_), lostRecords(kDirect, 0, 0, kind_));
      EXPECT_EQ(lostRecords(kSingle, 0, 0, kind_), directLost);
      EXPECT_EQ(fill(kSingle, 0, 0, kind_), fill(kBatch, 0, 0, kind_));
      EXPECT_EQ(fill(kSingle, 0, 0, kind_), fill(kDirect, 0, 0, kind_));
    }
    // The cases do overflow: some record carried the mark and some were lost.
    EXPECT_GT(lostRecords(kBatch, 0, 0, kind_), 0u);
  }
}

TEST_F(BatchReadTest, OverflowMarkSitsOnTheOldestUnreadRecord) {
  openAndStart(4);
  feed(1, 512 + 3);  // three dropped
  auto got = readBatched(2, 32);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tagOf(got[0]), 1u);
  EXPECT_EQ(presenceOf(got[0], 4), 1u | OVERFLOW_MARK);
  EXPECT_EQ(presenceOf(got[1], 4), 1u);
  EXPECT_EQ(lostRecords(kBatch, 0, 0, 4), 3u);
  feed(600, 3);  // two fit again, one is dropped and marks tag 3
  auto rest = readBatched(0, 32);
  ASSERT_EQ(rest.size(), 512u);
  EXPECT_EQ(tagOf(rest[0]), 3u);
  EXPECT_EQ(presenceOf(rest[0], 4), 1u | OVERFLOW_MARK);
  EXPECT_EQ(tagOf(rest.back()), 601u);
  EXPECT_EQ(lostRecords(kBatch, 0, 0, 4), 4u);
}

TEST_F(BatchReadTest, EmptyRingLimitsAndMissingRings) {
  openAndStart(1);
  std::vector<uint8_t> area(kBatchRecordSpace, 0xEE);
  RecordBatch b;
  // Empty: nothing copied, the first place's presence field cleared as the
  // one-record read clears it, every other byte left alone.
  ASSERT_EQ(readRecords(kBatch, 0, 0, 1, area.data(), 54, 0, &b), RES_OK);
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(b.recordSize, 54u);
  for (uint32_t i = 0; i < 60; i++) ASSERT_EQ(area[i], i >= 4 && i < 8 ? 0 : 0xEE) << i;

  // Never more than the area holds, nor than asked for.
  feed(1, 10);
  std::fill(area.begin(), area.end(), 0xEE);
  ASSERT_EQ(readRecords(kBatch, 0, 0, 1, area.data(), 3 * 54 + 53, 0, &b), RES_OK);
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.remaining, 7u);
  EXPECT_EQ(area[3 * 54], 0xEE);
  ASSERT_EQ(readRecords(kBatch, 0, 0, 1, area.data(), kBatchRecordSpace, 2, &b), RES_OK);
  EXPECT_EQ(b.count, 2u);
  EXPECT_EQ(b.remaining, 5u);
  std::vector<uint8_t> first(area.begin(), area.begin() + 54);
  EXPECT_EQ(tagOf(first), 4u);
  // An area smaller than one record takes nothing and leaves the ring alone.
  ASSERT_EQ(readRecords(kBatch, 0, 0, 1, area.data(), 53, 0, &b), RES_OK);
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.remaining, 5u);

  // No subscription, no ring, or a kind without records.
  EXPECT_EQ(readRecords(9999, 0, 0, 1, area.data(), kBatchRecordSpace, 0, &b), RES_STREAM_STATE);
  EXPECT_EQ(readRecords(kBatch, 0, 5, 1, area.data(), kBatchRecordSpace, 0, &b), RES_STREAM_STATE);
  EXPECT_EQ(readRecords(kBatch, 0, 0, 17, area.data(), kBatchRecordSpace, 0, &b), RES_STREAM_STATE);
  EXPECT_EQ(readRecords(kBatch, 0, 0, 9, area.data(), kBatchRecordSpace, 0, &b), RES_STREAM_STATE);
  EXPECT_EQ(b.count, 0u);

  // A ring lock held elsewhere: 34 after the wait, nothing taken.
  port::Handle held = port::createEvent(nullptr), done = port::createEvent(nullptr);
  std::thread holder([&] {
    port::lockMutex(slot(stream_).ringLock, port::kInfinite);
    port::setEvent(held);
    port::waitEvent(done, kWaitMs);
    port::unlockMutex(slot(stream_).ringLock);
  });
  ASSERT_EQ(port::waitEvent(held, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(readRecords(kBatch, 0, 0, 1, area.data(), kBatchRecordSpace, 0, &b), RES_RING_BUSY);
  EXPECT_EQ(b.count, 0u);
  port::setEvent(done);
  holder.join();
  port::closeHandle(held);
  port::closeHandle(done);
  EXPECT_EQ(fill(kBatch, 0, 0, 1), 5);
}

TEST_F(BatchReadTest, PassThroughCardReadsTheDeviceUntilItHasNothing) {
  setCardDirect(0, true);
  const StreamKindInfo& k = kindInfo(2);
  for (uint32_t t = 1; t <= 5; t++) dev.queueRecord(0, 3, 2, makeRecord(2, t));
  std::vector<uint8_t> area(kBatchRecordSpace, 0xEE);
  RecordBatch b;
  ASSERT_EQ(readRecords(pid, 0, 3, 2, area.data(), kBatchRecordSpace, 3, &b), RES_OK);
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.remaining, 1u);  // cut by its size: the device may have more
  EXPECT_EQ(dev.countOf(k.readOrd), 3u);
  ASSERT_EQ(dev.callsOf(k.readOrd)[1].args, (std::vector<DevArg>{0, 3, addr(area.data() + 76)}));
  ASSERT_EQ(readRecords(pid, 0, 3, 2, area.data(), kBatchRecordSpace, 0, &b), RES_OK);
  EXPECT_EQ(b.count, 2u);  // the third read found nothing
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(tagOf(std::vector<uint8_t>(area.begin() + 76, area.begin() + 152)), 5u);

  // A read that fails ends the batch with its answer and the records before it.
  dev.queueRecord(0, 3, 2, makeRecord(2, 6));
  dev.queueRecord(0, 3, 2, makeRecord(2, 7));
  int calls = 0;
  dev.onCall(k.readOrd, [&](const DevArg* args, int) {
    if (++calls == 2) return 88;
    std::vector<uint8_t> r = makeRecord(2, 6);
    std::memcpy(reinterpret_cast<uint8_t*>(args[2]), r.data(), r.size());
    return 1;
  });
  ASSERT_EQ(readRecords(pid, 0, 3, 2, area.data(), kBatchRecordSpace, 0, &b), 88);
  EXPECT_EQ(b.count, 1u);
  // Kinds without a device read answer 5, as the one-record read does.
  EXPECT_EQ(readRecords(pid, 0, 0, 17, area.data(), kBatchRecordSpace, 0, &b), RES_NOT_OPEN);
}

TEST_F(BatchReadTest, RequestLayoutInTheBlock) {
  openAndStart(4);
  feed(1, 40);
  std::vector<uint8_t> mem(kRequestBlockSize, 0xCC);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeReadRecords);
  blk.setU16(kOffSubtype, 0);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffBatchKind, 4);
  blk.setU32(kOffBatchMax, 0);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffBatchCount), 32u);  // (10000 - 560) / 288
  EXPECT_EQ(blk.u32(kOffBatchRecordSize), 288u);
  EXPECT_EQ(blk.u32(kOffBatchRemaining), 8u);
  EXPECT_EQ(blk.u32(kOffBatchLost), 0u);
  EXPECT_EQ(blk.u32(kOffBatchReserved), 0u);
  EXPECT_EQ(blk.u32(kOffBatchReserved + 4), 0u);
  std::vector<uint8_t> last(mem.begin() + 560 + 31 * 288, mem.begin() + 560 + 32 * 288);
  EXPECT_EQ(tagOf(last), 32u);
  EXPECT_EQ(mem[560 + 32 * 288], 0xCC);  // nothing past the last record
  EXPECT_EQ(mem[9999], 0xCC);

  // Kind 7's records: two fit, and nothing is written past the block.
  blk.setU32(kOffBatchKind, 7);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.result(), RES_STREAM_STATE);  // no kind-7 subscription
  EXPECT_EQ(blk.u32(kOffBatchCount), 0u);

  blk.setU32(kOffBatchKind, 4);
  blk.setU16(kOffSubtype, 2);  // the request has subtypes 0 and 1 only
  blk.setU32(kOffBatchCount, 77);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.result(), RES_UNKNOWN_REQUEST);
  EXPECT_EQ(blk.u32(kOffBatchCount), 77u);
  EXPECT_EQ(fill(kBatch, 0, 0, 4), 8);
}

}  // namespace
}  // namespace qiv::test
