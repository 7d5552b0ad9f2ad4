// Record stamps: the stream thread stamps each record as its device read
// returns; a stamp stays with its record through every change of the ring
// (drops, clear, start, resizes, remaps in either layout) and is the same on
// every path that hands stamps out (the stamped batch read from a ring in the
// server's memory or a version-1 mapping, a version-2 mapping read directly);
// and the stamped requests' layouts in the block.
#include <thread>

#include "core/families/families.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

// The stamp the tests give the record with `tag`.
uint64_t stampOf(uint32_t tag) { return 5000000000ull + tag * 1000ull + 7; }

class StampsTest : public StreamsTest {
 protected:
  // kBatch reads a ring in the server's memory through the stamped batch
  // read; kV1 the same through a version-1 mapping (its stamps stay in the
  // server); kV2 maps its ring with the stamps and takes them directly.
  static constexpr uint32_t kBatch = 7301, kV1 = 7302, kV2 = 7303;
  static constexpr uint32_t kClients[] = {kBatch, kV1, kV2};

  void openAndStart(StreamKind kind) {
    kind_ = kind;
    ASSERT_EQ(registerStream(0, 0, kind), 1);
    stream_ = findStream(0, 0, kind);
    ASSERT_GE(stream_, 0);
    for (uint32_t c : kClients) {
      subscribeCard(c, 0);
      ASSERT_EQ(startStream(c, 0, 0, kind), RES_OK);
    }
  }
  // `n` records (tags from `tag`, stamps stampOf(tag)) in groups of `per`.
  void feed(uint32_t tag, int n, int per = 8) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<uint8_t> group;
    std::vector<uint64_t> stamps;
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> r = makeRecord(kind_, tag + i);
      group.insert(group.end(), r.begin(), r.end());
      stamps.push_back(stampOf(tag + i));
    }
    StreamSlot s = slot(stream_);
    for (int i = 0; i < n; i += per) {
      ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
      fanOutRecords(stream_, s.generation, group.data() + static_cast<size_t>(i) * size, stamps.data() + i,
                    std::min(per, n - i));
      port::unlockMutex(s.ringLock);
    }
  }
  // Up to `max` records (0: all) with their stamps through the stamped batch
  // read, as the request hands them out (at most batchStampedRoom a call).
  std::vector<std::vector<uint8_t>> readStamped(uint32_t client, uint32_t max, std::vector<uint64_t>* stamps) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(kBatchRecordSpace);
    std::vector<uint64_t> got(batchStampedRoom(size));
    for (;;) {
      uint32_t want = batchStampedRoom(size);
      if (max != 0) want = std::min<uint32_t>(want, max - static_cast<uint32_t>(out.size()));
      if (want == 0) break;
      RecordBatch b;
      EXPECT_EQ(readRecords(client, 0, 0, kind_, area.data(), kBatchRecordSpace, want, &b, got.data()), RES_OK);
      for (uint32_t i = 0; i < b.count; i++) out.emplace_back(area.begin() + i * size, area.begin() + (i + 1) * size);
      stamps->insert(stamps->end(), got.begin(), got.begin() + b.count);
      if (b.count < want) break;
    }
    return out;
  }

  StreamKind kind_ = 0;
  int stream_ = -1;
};

struct Step {
  enum Op { kFeed, kClear, kResize, kStopStart } op;
  uint32_t value;  // records fed, or the new capacity
  uint32_t read;   // records each client reads afterwards (0: all)
};

TEST_F(StampsTest, AStampStaysWithItsRecordThroughEveryChangeOfTheRingOnEveryPath) {
  const std::vector<Step> steps = {
      {Step::kFeed, 600, 10},  {Step::kFeed, 20, 3},      {Step::kClear, 0, 0},   {Step::kFeed, 530, 1},
      {Step::kResize, 2000, 5}, {Step::kFeed, 2100, 0},   {Step::kFeed, 700, 0},  {Step::kResize, 100, 7},
      {Step::kFeed, 150, 0},   {Step::kResize, 40, 0},    {Step::kStopStart, 0, 0}, {Step::kFeed, 45, 0},
      {Step::kResize, 512, 0}, {Step::kFeed, 513, 0},
  };
  openAndStart(1);
  DirectReader v1(kV1, 0, 0, 1), v2(kV2, 0, 0, 1);
  ASSERT_EQ(v1.map(ring::kVersion), RES_OK);
  ASSERT_EQ(v2.map(ring::kVersionStamped), RES_OK);
  uint32_t tag = 1;
  size_t checked = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Step::kFeed:
        feed(tag, static_cast<int>(s.value));
        tag += s.value;
        break;
      case Step::kClear:
        for (uint32_t c : kClients) ASSERT_EQ(clearRing(c, 0, 0, 1), RES_OK);
        break;
      case Step::kResize:
        for (uint32_t c : kClients) {
          RingSize got;
          ASSERT_EQ(setRingCapacity(c, 0, 0, 1, s.value, &got), RES_OK);
        }
        ASSERT_EQ(v1.map(ring::kVersion), RES_OK);  // a resized ring is a new mapping of the same layout
        break;
      case Step::kStopStart:
        for (uint32_t c : kClients) ASSERT_EQ(stopStream(c, 0, 0, 1), RES_OK);
        for (uint32_t c : kClients) ASSERT_EQ(startStream(c, 0, 0, 1), RES_OK);
        break;
    }
    std::vector<uint64_t> batchStamps, v1Stamps, v2Stamps;
    auto batch = readStamped(kBatch, s.read, &batchStamps);
    auto viaV1 = readStamped(kV1, s.read, &v1Stamps);
    bool closed = false;
    auto viaV2 = v2.take(s.read, 32, nullptr, &closed, &v2Stamps);
    if (closed) {
      ASSERT_TRUE(viaV2.empty());
      ASSERT_EQ(v2.map(ring::kVersionStamped), RES_OK);
      viaV2 = v2.take(s.read, 32, nullptr, &closed, &v2Stamps);
    }
    ASSERT_EQ(viaV1, batch);
    ASSERT_EQ(viaV2, batch);
    ASSERT_EQ(batchStamps.size(), batch.size());
    for (size_t r = 0; r < batch.size(); r++) {
      const uint64_t want = stampOf(tagOf(batch[r]));
      ASSERT_EQ(batchStamps[r], want) << "record " << r << " tag " << tagOf(batch[r]);
      ASSERT_EQ(v1Stamps[r], want) << "record " << r;
      ASSERT_EQ(v2Stamps[r], want) << "record " << r;
    }
    checked += batch.size();
  }
  EXPECT_GT(lostRecords(kBatch, 0, 0, 1), 0u);
  EXPECT_GT(checked, 3000u);

  // A ring mapped in one layout and then asked for in the other moves into a
  // new mapping with its records and stamps; the old one reads as closed.
  feed(tag, 12);
  auto first = v2.take(2, 2);
  ASSERT_EQ(first.size(), 2u);
  DirectReader again(kV2, 0, 0, 1);
  ASSERT_EQ(again.map(ring::kVersion), RES_OK);
  bool closed = false;
  EXPECT_TRUE(v2.take(0, 32, nullptr, &closed).empty());
  EXPECT_TRUE(closed);
  std::vector<uint64_t> stamps;
  auto mid = readStamped(kV2, 4, &stamps);  // from the version-1 mapping, its stamps in the server
  ASSERT_EQ(v2.map(ring::kVersionStamped), RES_OK);
  auto rest = v2.take(0, 32, nullptr, nullptr, &stamps);
  ASSERT_EQ(mid.size() + rest.size(), 10u);
  mid.insert(mid.end(), rest.begin(), rest.end());
  for (size_t r = 0; r < mid.size(); r++) {
    EXPECT_EQ(tagOf(mid[r]), tag + 2 + r);
    EXPECT_EQ(stamps[r], stampOf(tag + 2 + static_cast<uint32_t>(r)));
  }
}

// A client whose read word always says "empty" (a position ahead of the
// write position reads as the write position) makes the server store a
// whole group into a ring smaller than it: every record overwrites the one
// before it in its slot, nothing is counted lost, and the stamps written
// stay inside the ring and are those of the records that are left.
TEST_F(StampsTest, AGroupLargerThanTheRingLeavesTheLastRecordsWithTheirStamps) {
  openAndStart(1);
  RingSize sized;
  ASSERT_EQ(setRingCapacity(kV2, 0, 0, 1, 4, &sized), RES_OK);
  DirectReader v2(kV2, 0, 0, 1);
  ASSERT_EQ(v2.map(ring::kVersionStamped), RES_OK);
  ASSERT_EQ(v2.capacity, 4u);
  v2.header->read.store(ring::pack(0x40000000u, false, 0));
  feed(1, 10, 10);  // one group of 10 into 4 slots
  EXPECT_EQ(lostRecords(kV2, 0, 0, 1), 0u);
  EXPECT_EQ(v2.header->write.load(), 10u);
  v2.header->read.store(ring::pack(6, false, 0));  // the 4 records the ring holds
  std::vector<uint64_t> stamps;
  auto got = v2.take(0, 8, nullptr, nullptr, &stamps);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(tagOf(got[i]), 7 + i);
    EXPECT_EQ(stamps[i], stampOf(7 + i));
  }
}

// The stream thread stamps each record when its read returns, not once per
// group: a device whose reads take 2 ms each gives stamps 2 ms apart within
// one group, each between its read's start plus the 2 ms and the next read's
// start.
TEST_F(StampsTest, TheStreamThreadStampsEachRecordAsItsReadReturns) {
  constexpr int kRecords = 6;
  constexpr uint64_t kReadNs = 2000000;
  std::vector<uint64_t> entered;  // written by the stream thread only, read after it signalled
  int made = 0;
  dev.onCall(kindInfo(1).readOrd, [&](const DevArg* args, int) {
    uint8_t* out = reinterpret_cast<uint8_t*>(args[2]);
    entered.push_back(port::monotonicNs());
    if (made == kRecords) {
      std::vector<uint8_t> none = makeRecord(1, 0, 0);
      std::memcpy(out, none.data(), none.size());
      return 1;
    }
    ++made;
    const uint64_t until = entered.back() + kReadNs;
    while (port::monotonicNs() < until) {
    }
    std::vector<uint8_t> r = makeRecord(1, static_cast<uint32_t>(made));
    std::memcpy(out, r.data(), r.size());
    return 1;
  });
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  ASSERT_TRUE(dev.signal(0, 0, 1));
  waitFill(ev.own, pid, 0, 0, 1, kRecords);
  stream_ = findStream(0, 0, 1);
  kind_ = 1;
  std::vector<uint64_t> stamps;
  auto got = readStamped(pid, 0, &stamps);
  ASSERT_EQ(got.size(), static_cast<size_t>(kRecords));
  ASSERT_TRUE(port::lockMutex(slot(stream_).ringLock, kWaitMs));  // the thread is done with `entered`
  ASSERT_GE(entered.size(), static_cast<size_t>(kRecords + 1));
  for (int i = 0; i < kRecords; i++) {
    EXPECT_EQ(tagOf(got[i]), static_cast<uint32_t>(i + 1));
    EXPECT_GE(stamps[i], entered[i] + kReadNs) << "record " << i;
    EXPECT_LE(stamps[i], entered[i + 1]) << "record " << i;
  }
  port::unlockMutex(slot(stream_).ringLock);
  port::closeHandle(ev.own);
}

// The stamped requests in the block: the batch read's stamps after its
// records at the offset it names, fewer records so that they fit; the map
// request's subtype 1 with the stamps' place and the mapping's size.
TEST_F(StampsTest, TheStampedRequestsLayoutsInTheBlock) {
  openAndStart(4);
  feed(1, 40);
  std::vector<uint8_t> mem(kRequestBlockSize, 0xCC);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeReadRecords);
  blk.setU16(kOffSubtype, kSubtypeBatchStamped);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffBatchKind, 4);
  blk.setU32(kOffBatchMax, 0);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffBatchCount), 31u);  // 31 x (288 + 8) fit in 9440 bytes, 32 do not
  EXPECT_EQ(blk.u32(kOffBatchRecordSize), 288u);
  EXPECT_EQ(blk.u32(kOffBatchRemaining), 9u);
  EXPECT_EQ(blk.u32(kOffBatchStampsAt), 560u + 31 * 288);  // already on 8 bytes
  EXPECT_EQ(blk.u32(kOffBatchReserved + 4), 0u);
  for (uint32_t i = 0; i < 31; i++) EXPECT_EQ(blk.u64(560 + 31 * 288 + 8 * i), stampOf(1 + i)) << i;
  EXPECT_EQ(mem[560 + 31 * 288 + 31 * 8], 0xCC);  // nothing past the last stamp
  // A smaller ask is kept; an empty ring answers count 0 and no stamps.
  blk.setU32(kOffBatchMax, 4);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.u32(kOffBatchCount), 4u);
  EXPECT_EQ(blk.u64(blk.u32(kOffBatchStampsAt)), stampOf(32));
  blk.setU32(kOffBatchMax, 0);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.u32(kOffBatchCount), 5u);
  serveReadRecordsRequest(blk, kBatch);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffBatchCount), 0u);
  EXPECT_EQ(blk.u32(kOffBatchStampsAt), 560u);
  // Records whose end is not on 8 bytes: kind 1's 54 bytes.
  EXPECT_EQ(batchStampsAt(3, 54), 728u);  // 560 + 162 = 722, rounded up

  // The map request's subtype 1.
  std::fill(mem.begin(), mem.end(), 0xAB);
  blk.setU16(kOffType, kTypeMapRing);
  blk.setU16(kOffSubtype, kSubtypeMapStamped);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffMapKind, 4);
  serveMapRingRequest(blk, kV2);
  ASSERT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffMapCapacity), 512u);
  EXPECT_EQ(blk.u32(kOffMapSlotBytes), 288u + 8);
  EXPECT_EQ(blk.u32(kOffMapBytes), 256u + 512 * (288 + 8));
  EXPECT_EQ(blk.u32(kOffMapHeaderBytes), ring::kHeaderBytes);
  // Subtype 0 of the same ring: a new mapping in the first layout, whose
  // answer writes 0 where subtype 1 names the stamps.
  blk.setU16(kOffSubtype, kSubtypeMapPlain);
  serveMapRingRequest(blk, kV2);
  ASSERT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffMapBytes), 256u + 512 * 288);
  EXPECT_EQ(blk.u32(kOffMapReserved), 0u);
  // A pass-through card keeps no ring: 5, as subtype 0 answers.
  setCardDirect(3, true);
  blk.setU16(kOffCard, 3);
  blk.setU16(kOffSubtype, kSubtypeMapStamped);
  serveMapRingRequest(blk, kV2);
  EXPECT_EQ(blk.result(), RES_NOT_OPEN);
  EXPECT_EQ(blk.u32(kOffMapSlotBytes), 0u);
  setCardDirect(3, false);
}

// The server's clock: one pairing for the life of the process, before the
// clock now, with a wall time near this machine's.
TEST_F(StampsTest, TheServerClockAnswersOnePairing) {
  std::vector<uint8_t> mem(kRequestBlockSize, 0xAB);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeServerClock);
  blk.setU16(kOffSubtype, 0);
  const uint64_t before = port::monotonicNs();
  serveServerClockRequest(blk);
  const uint64_t after = port::monotonicNs();
  ASSERT_EQ(blk.result(), RES_OK);
  const uint64_t at = blk.u64(kOffClockStampAtStart), wall = blk.u64(kOffClockWallAtStart);
  const uint64_t now = blk.u64(kOffClockNow);
  EXPECT_LE(at, now);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // The wall time of "now" by the pairing is this machine's wall clock (within
  // the pairing's uncertainty and the test's own steps).
  const int64_t off = static_cast<int64_t>(wall + (now - at)) - static_cast<int64_t>(port::wallClockNs());
  EXPECT_LT(off < 0 ? -off : off, 1000000000);
  EXPECT_LT(blk.u32(kOffClockUncertainty), 1000000u);
#ifdef _WIN32
  EXPECT_EQ(blk.u32(kOffClockSource), kClockPerformanceCounter);
#else
  EXPECT_EQ(blk.u32(kOffClockSource), kClockMonotonicLinux);
#endif
  EXPECT_EQ(mem[568], 0xAB);  // nothing past the answer
  serveServerClockRequest(blk);
  EXPECT_EQ(blk.u64(kOffClockStampAtStart), at);  // taken once
  EXPECT_EQ(blk.u64(kOffClockWallAtStart), wall);
  blk.setU16(kOffSubtype, 1);
  serveServerClockRequest(blk);
  EXPECT_EQ(blk.result(), RES_UNKNOWN_REQUEST);
}

}  // namespace
}  // namespace qiv::test
