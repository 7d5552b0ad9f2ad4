// Direct ring reads: a client that maps its ring takes the same records,
// marks and lostCount as one that reads through requests, through every
// change of the ring; whatever it writes into the shared part hurts only
// itself; the mark the server sets while the client takes the oldest record
// is taken exactly once; and a mapped ring's client is signalled only when it
// said it waits.
#include <mutex>
#include <random>
#include <thread>

#include "core/families/families.h"
#include "core/streams/stream_internal.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

class DirectRingTest : public StreamsTest {
 protected:
  static constexpr uint32_t kRequests = 7201, kDirect = 7202, kOther = 7203;

  void openAndStart(StreamKind kind, std::initializer_list<uint32_t> clients) {
    kind_ = kind;
    ASSERT_EQ(registerStream(0, 0, kind), 1);
    stream_ = findStream(0, 0, kind);
    ASSERT_GE(stream_, 0);
    for (uint32_t c : clients) {
      subscribeCard(c, 0);
      ASSERT_EQ(startStream(c, 0, 0, kind), RES_OK);
    }
  }
  // `n` records (tags from `tag`) in groups of `per`, as the stream thread
  // hands them out.
  void feed(uint32_t tag, int n, int per = 8) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<uint8_t> group;
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> r = makeRecord(kind_, tag + i);
      group.insert(group.end(), r.begin(), r.end());
    }
    StreamSlot s = slot(stream_);
    for (int i = 0; i < n; i += per) {
      ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
      fanOutRecords(stream_, s.generation, group.data() + static_cast<size_t>(i) * size, std::min(per, n - i));
      port::unlockMutex(s.ringLock);
    }
  }
  std::vector<std::vector<uint8_t>> readBatched(uint32_t client, uint32_t max) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(kBatchRecordSpace);
    for (;;) {
      uint32_t want = kBatchRecordSpace / size;
      if (max != 0) want = std::min<uint32_t>(want, max - static_cast<uint32_t>(out.size()));
      if (want == 0) break;
      RecordBatch b;
      EXPECT_EQ(readRecords(client, 0, 0, kind_, area.data(), kBatchRecordSpace, want, &b), RES_OK);
      for (uint32_t i = 0; i < b.count; i++) out.emplace_back(area.begin() + i * size, area.begin() + (i + 1) * size);
      if (b.count < want) break;
    }
    return out;
  }

  // A hostile client of its ring in `version`'s layout (below).
  void runHostile(uint32_t version);

  StreamKind kind_ = 0;
  int stream_ = -1;
};

// One step done to both clients alike; then both read `read` records (0: all)
// and must get the same ones, the same marks, fill and lostCount.
struct Step {
  enum Op { kFeed, kClear, kResize, kStopStart, kStop, kStart } op;
  uint32_t value;  // records fed, or the new capacity
  uint32_t read;
};

TEST_F(DirectRingTest, EveryChangeOfTheRingKeepsTheDirectPathEqualToTheRequests) {
  const std::vector<Step> steps = {
      {Step::kFeed, 600, 10},   {Step::kFeed, 20, 3},     {Step::kClear, 0, 0},  {Step::kFeed, 530, 1},
      {Step::kResize, 2000, 5}, {Step::kFeed, 2100, 0},   {Step::kFeed, 700, 0}, {Step::kResize, 100, 7},
      {Step::kFeed, 150, 0},    {Step::kFeed, 120, 20},   {Step::kResize, 40, 0}, {Step::kStop, 0, 0},
      {Step::kFeed, 30, 0},     {Step::kStart, 0, 0},     {Step::kFeed, 60, 2},  {Step::kStopStart, 0, 0},
      {Step::kFeed, 45, 0},     {Step::kResize, 512, 0},  {Step::kFeed, 513, 0},
  };
  openAndStart(4, {kRequests, kDirect});
  DirectReader direct(kDirect, 0, 0, 4);
  ASSERT_EQ(direct.map(), RES_OK);
  uint32_t tag = 1;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Step::kFeed:
        feed(tag, static_cast<int>(s.value));
        tag += s.value;
        break;
      case Step::kClear:
        for (uint32_t c : {kRequests, kDirect}) ASSERT_EQ(clearRing(c, 0, 0, 4), RES_OK);
        break;
      case Step::kResize:
        for (uint32_t c : {kRequests, kDirect}) {
          RingSize got;
          ASSERT_EQ(setRingCapacity(c, 0, 0, 4, s.value, &got), RES_OK);
        }
        break;
      case Step::kStop:
      case Step::kStopStart:
        for (uint32_t c : {kRequests, kDirect}) ASSERT_EQ(stopStream(c, 0, 0, 4), RES_OK);
        if (s.op == Step::kStop) break;
        [[fallthrough]];
      case Step::kStart:
        for (uint32_t c : {kRequests, kDirect}) ASSERT_EQ(startStream(c, 0, 0, 4), RES_OK);
        break;
    }
    // A resized ring is a new mapping: the old one reads as closed.
    bool closed = false;
    uint32_t lost = 0;
    auto got = direct.take(s.read, 32, &lost, &closed);
    if (closed) {
      EXPECT_TRUE(got.empty());
      ASSERT_EQ(direct.map(), RES_OK);
      got = direct.take(s.read, 32, &lost, &closed);
      EXPECT_FALSE(closed);
    }
    auto want = readBatched(kRequests, s.read);
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); r++) ASSERT_EQ(got[r], want[r]) << "record " << r << " tag " << tagOf(want[r]);
    EXPECT_EQ(lost, lostRecords(kRequests, 0, 0, 4));
    EXPECT_EQ(lostRecords(kDirect, 0, 0, 4), lostRecords(kRequests, 0, 0, 4));
    EXPECT_EQ(fill(kDirect, 0, 0, 4), fill(kRequests, 0, 0, 4));
  }
  EXPECT_GT(lostRecords(kDirect, 0, 0, 4), 0u);

  // A mapped client may mix both paths on the same ring.
  feed(tag, 10);
  auto first = direct.take(4, 4);
  auto rest = readBatched(kDirect, 0);
  auto want = readBatched(kRequests, 0);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, want);

  // The card closed: the ring is closed for good and a new map finds no
  // subscription, as a read request does.
  feed(tag + 10, 5);
  unsubscribeCard(kDirect, 0);
  bool closed = false;
  EXPECT_TRUE(direct.take(0, 32, nullptr, &closed).empty());
  EXPECT_TRUE(closed);
  EXPECT_EQ(direct.map(), RES_STREAM_STATE);
}

TEST_F(DirectRingTest, MapRequestRefusalsAndItsLayout) {
  openAndStart(1, {kDirect});
  RingMap m;
  EXPECT_EQ(mapRing(kOther, 0, 0, 1, &m), RES_STREAM_STATE);  // no subscription
  EXPECT_EQ(mapRing(kDirect, 0, 0, 17, &m), RES_STREAM_STATE);  // a kind without records
  EXPECT_EQ(mapRing(kDirect, 0, 0, 9, &m), RES_STREAM_STATE);   // no such kind
  failRingAllocations(1);
  EXPECT_EQ(mapRing(kDirect, 0, 0, 1, &m), RES_RING_SIZE);  // no mapping: the ring stays as it was
  feed(1, 3);
  ASSERT_EQ(mapRing(kDirect, 0, 0, 1, &m), RES_OK);
  RingMap again;
  ASSERT_EQ(mapRing(kDirect, 0, 0, 1, &again), RES_OK);  // the same mapping again
  EXPECT_STREQ(again.name, m.name);
  EXPECT_EQ(again.epoch, m.epoch);
  EXPECT_EQ(m.capacity, 512u);
  EXPECT_EQ(m.recordSize, 54u);
  EXPECT_EQ(m.bytes, ring::kHeaderBytes + 512u * 54);
  // The records fed before the mapping are still there, through both paths.
  EXPECT_EQ(fill(kDirect, 0, 0, 1), 3u);

  // The request in the block: every out field at its place, the name NUL-filled.
  std::vector<uint8_t> mem(kRequestBlockSize, 0xAB);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeMapRing);
  blk.setU16(kOffSubtype, 0);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffMapKind, 1);
  serveMapRingRequest(blk, kDirect);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffMapCapacity), 512u);
  EXPECT_EQ(blk.u32(kOffMapRecordSize), 54u);
  EXPECT_EQ(blk.u32(kOffMapBytes), m.bytes);
  EXPECT_EQ(blk.u32(kOffMapEpoch), m.epoch);
  EXPECT_EQ(blk.u32(kOffMapHeaderBytes), ring::kHeaderBytes);
  EXPECT_EQ(blk.u32(kOffMapReserved), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(blk.at(kOffMapName)), m.name);
  EXPECT_EQ(blk.at(kOffMapName)[kMapNameSize - 1], 0);
  EXPECT_EQ(mem[kOffMapName + kMapNameSize], 0xAB);  // nothing past the name
  blk.setU16(kOffSubtype, 2);  // subtypes 0 and 1 only
  mem[kOffMapCapacity] = 0xCD;
  serveMapRingRequest(blk, kDirect);
  EXPECT_EQ(blk.result(), RES_UNKNOWN_REQUEST);
  EXPECT_EQ(mem[kOffMapCapacity], 0xCD);  // 25 writes nothing else
}

// A hostile client writes random values over the whole shared part of its
// ring (and its records) while the stream runs flat out and it keeps sending
// read, fill, clear and resize requests. The server stays inside the ring,
// never hangs, and another client of the same stream gets every record in
// order or counted lost.
// Both layouts: a version-2 ring's stamps (and the offset its header names
// for them) are scribbled on as well, and the victim's stamps stay in order.
TEST_F(DirectRingTest, WhatAClientWritesIntoItsRingHurtsOnlyThatClient) { runHostile(ring::kVersion); }
TEST_F(DirectRingTest, WhatAClientWritesIntoItsStampedRingHurtsOnlyThatClient) {
  runHostile(ring::kVersionStamped);
}

void DirectRingTest::runHostile(uint32_t version) {
  dev.setRecording(false);
  NumberedReads& stream = numbered(1, true);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  kind_ = 1;
  stream_ = findStream(0, 0, 1);
  for (uint32_t c : {kDirect, pid}) {
    subscribeCard(c, 0);
    ASSERT_EQ(startStream(c, 0, 0, 1), RES_OK);
  }
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  // Budgets and filters on both: the hostile client keeps half the records
  // out; the victim's reject list keeps none out (its one entry never
  // matches), so it must still get every record.
  RingSize budget;
  ASSERT_EQ(setLatencyBudget(kDirect, 0, 0, 1, 1000, &budget), RES_OK);
  ASSERT_EQ(setLatencyBudget(pid, 0, 0, 1, 2000, &budget), RES_OK);
  FilterAnswer fa;
  const filter::Entry half{NumberedReads::kNumberAt, 1, filter::kEqual, 0x01, 0x01};
  ASSERT_EQ(setFilters(kDirect, 0, 0, 1, true, filter::kAccept, &half, 1, &fa), RES_OK);
  const filter::Entry never{NumberedReads::kNumberAt, 1, filter::kNotEqual, 0, 0};
  ASSERT_EQ(setFilters(pid, 0, 0, 1, true, filter::kReject, &never, 1, &fa), RES_OK);
  DirectReader hostile(kDirect, 0, 0, 1);
  ASSERT_EQ(hostile.map(version), RES_OK);
  DirectReader victimView(pid, 0, 0, 1);  // the other client reads directly too
  ASSERT_EQ(victimView.map(version), RES_OK);
  ASSERT_TRUE(dev.signal(0, 0, 1));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> scribbles{0};
  std::mutex viewMu;  // the hostile view is remapped after a resize
  std::thread scribbler([&] {
    std::mt19937_64 rng(23);
    for (int n = 0; !stop.load(); n++) {
      if (n % 64 == 0) std::this_thread::yield();  // lets a remap take the lock
      std::lock_guard<std::mutex> l(viewMu);
      ring::Header* h = hostile.header;
      if (h == nullptr) continue;
      const uint64_t v = rng();
      switch (v % 6) {
        case 0: h->read.store(rng()); break;
        case 1: h->read.store((rng() & 0xFFFFFFFF00000000ull) | (h->write.load() + (v >> 32) % 3000 - 1500)); break;
        case 2: h->waiting.store(static_cast<uint32_t>(rng() % 4)); break;
        case 3: h->write.store(static_cast<uint32_t>(rng())); break;  // the server never reads these back
        case 4: h->capacity = static_cast<uint32_t>(rng()); h->slotBytes = static_cast<uint32_t>(rng()); break;
        default:
          // A record and (a version-2 ring) its stamp.
          std::memset(hostile.records + v % hostile.capacity * hostile.slotBytes, int(v), hostile.slotBytes);
          break;
      }
      scribbles++;
    }
  });

  uint32_t received = 0, lastSeq = 0, misorders = 0, stampMisorders = 0;
  uint64_t lastStamp = 0;
  // At most `takes` takes: the stream runs flat out, so the ring may never
  // be seen empty while it runs.
  auto readVictim = [&](int takes) {
    for (int i = 0; i < takes; i++) {
      uint32_t lost = 0;
      bool closed = false;
      std::vector<uint64_t> stamps;
      auto got = victimView.take(0, 64, &lost, &closed, &stamps);
      EXPECT_FALSE(closed);
      for (size_t k = 0; k < got.size(); k++) {
        uint32_t seq = NumberedReads::numberOf(got[k].data());
        if (seq <= lastSeq) misorders++;
        lastSeq = seq;
        if (version == ring::kVersionStamped) {
          if (stamps[k] < lastStamp || stamps[k] == 0) stampMisorders++;
          lastStamp = stamps[k];
        }
      }
      received += static_cast<uint32_t>(got.size());
      if (got.empty()) return;
    }
  };
  const uint32_t sizes[] = {16, 3000, 1, 700};
  std::vector<uint8_t> area(kBatchRecordSpace);
  // At least 200 rounds, and on until the scribbler has had its turns (it
  // may be starved on a loaded machine); bounded either way.
  for (int round = 0; round < 200 || (scribbles.load() <= 1000 && round < 20000); round++) {
    // The hostile client's own requests: each answers, within its ring.
    RecordBatch b;
    EXPECT_EQ(readRecords(kDirect, 0, 0, 1, area.data(), kBatchRecordSpace, 0, &b), RES_OK);
    EXPECT_LE(b.count, kBatchRecordSpace / 54);
    uint16_t capacity = 0;
    EXPECT_LE(fill(kDirect, 0, 0, 1, &capacity), capacity);
    int32_t r;
    read(kDirect, 0, 0, 1, &r);
    EXPECT_EQ(r, RES_OK);
    if (round % 20 == 0) {
      EXPECT_EQ(clearRing(kDirect, 0, 0, 1), RES_OK);
    }
    if (round % 50 == 25) {
      RingSize got;
      EXPECT_EQ(setRingCapacity(kDirect, 0, 0, 1, sizes[(round / 50) % 4], &got), RES_OK);
      std::lock_guard<std::mutex> l(viewMu);
      ASSERT_EQ(hostile.map(version), RES_OK);  // its new mapping, scribbled on as well
    }
    port::waitEvent(ev.own, 5);
    readVictim(64);
  }
  stop.store(true);
  scribbler.join();
  stream.producing = false;
  ASSERT_EQ(port::waitEvent(stream.idle, kWaitMs), port::kWaitSignalled);
  for (readVictim(1 << 30); received + lostRecords(pid, 0, 0, 1) < stream.last.load(); readVictim(1 << 30))
    ASSERT_EQ(port::waitEvent(ev.own, kWaitMs), port::kWaitSignalled);
  EXPECT_GT(scribbles.load(), 1000u);
  EXPECT_EQ(misorders, 0u);
  EXPECT_EQ(stampMisorders, 0u);
  EXPECT_EQ(received + lostRecords(pid, 0, 0, 1), stream.last.load());
  // The hostile client's books are still within its ring.
  uint16_t capacity = 0;
  EXPECT_LE(fill(kDirect, 0, 0, 1, &capacity), capacity);
  hostile.unmap();
  victimView.unmap();
  unsubscribeCard(kDirect, 0);
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
  EXPECT_EQ(sizedRingBytes(), 0u);
}

// The race the read word settles: the server drops a record and marks the
// oldest unread one while the client is taking exactly that one. The client
// takes from the server's own view of the ring here, so the thread checker
// sees every access of both sides at the same addresses. Each run of lost
// records comes with exactly one marked record (the oldest unread one when
// the run began), and the k-th mark is taken before the k-th run shows; every
// record made is either taken once, in order, or counted lost.
TEST_F(DirectRingTest, AMarkSetWhileTheClientTakesTheOldestRecordIsTakenExactlyOnce) {
  openAndStart(1, {kDirect});
  DirectReader mapped(kDirect, 0, 0, 1);
  ASSERT_EQ(mapped.map(), RES_OK);
  RingSize sized;
  ASSERT_EQ(setRingCapacity(kDirect, 0, 0, 1, 4, &sized), RES_OK);  // a ring that overflows all the time
  mapped.unmap();
  StreamSlot s = slot(stream_);
  const int k = findSubscription(kDirect, 0, 0, 1);
  ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
  ring::Header* h = sub(k).shared;
  ring::View view = streams_internal::ringView(sub(k));
  ASSERT_NE(sub(k).mapping, port::kNullHandle);  // still a mapped ring
  port::unlockMutex(s.ringLock);

#ifdef _WIN32
  constexpr uint32_t kMade = 20000;  // a Win32 mutex per record is slow under wine
#else
  constexpr uint32_t kMade = 200000;
#endif
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<uint8_t> r = makeRecord(1, 0);
    for (uint32_t tag = 1; tag <= kMade; tag++) {
      std::memcpy(r.data() + 12, &tag, 4);
      EXPECT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
      fanOutRecords(stream_, s.generation, r.data(), 1);
      port::unlockMutex(s.ringLock);
    }
    done.store(true);
  });
  struct Got {
    uint32_t tag;
    bool mark;
  };
  std::vector<Got> got;
  got.reserve(kMade);
  uint8_t area[2 * 54];
  uint32_t lost = 0;
  // The consumer first lets the ring overflow, so there is at least one run
  // of drops however the two threads are scheduled (under wine the producer
  // is slow enough for a consumer to keep up with it otherwise).
  while (h->lost.load(std::memory_order_acquire) == 0 && !done.load()) std::this_thread::yield();
  for (bool last = false;;) {
    const bool finished = done.load();
    const uint32_t write = h->write.load(std::memory_order_acquire);
    const uint32_t per = 1 + static_cast<uint32_t>(got.size() % 2);
    ring::Taken t = ring::take(h, view, write, area, per, 54, 1000);
    ASSERT_FALSE(t.closed);
    lost = ring::widenLost(t.lostBits, h->lost.load());
    for (uint32_t i = 0; i < t.count; i++) {
      uint32_t tag, presence;
      std::memcpy(&tag, area + i * 54 + 12, 4);
      std::memcpy(&presence, area + i * 54 + 4, 4);
      got.push_back({tag, (presence & OVERFLOW_MARK) != 0});
      ASSERT_EQ(presence & ~OVERFLOW_MARK, 1u);
    }
    if (t.count == 0 && last) break;
    last = finished && t.count == 0;
  }
  producer.join();
  // Walk the tags: a run of missing ones is one drop run.
  uint32_t expect = 1, runs = 0, marks = 0, missing = 0;
  for (const Got& g : got) {
    ASSERT_GE(g.tag, expect) << "a record taken twice or out of order";
    if (g.mark) marks++;
    if (g.tag > expect) {
      runs++;
      missing += g.tag - expect;
      // The marked record of this run lies before it (it was already in the
      // ring when the run began), so it was taken by now.
      ASSERT_GE(marks - (g.mark ? 1 : 0), runs) << "a run without its mark, before tag " << g.tag;
    }
    expect = g.tag + 1;
  }
  if (expect <= kMade) {  // the last records were dropped
    runs++;
    missing += kMade + 1 - expect;
  }
  EXPECT_EQ(missing, lost);
  EXPECT_EQ(lost, lostRecords(kDirect, 0, 0, 1));
  EXPECT_EQ(marks, runs);
  EXPECT_EQ(got.size() + lost, kMade);
  EXPECT_GT(runs, 0u);
}

// The waiting word: 0 signals as before, 1 (reading) never, 2 (waiting)
// once, by the wake fill, and back to 1.
TEST_F(DirectRingTest, AMappedRingSignalsItsClientOnlyWhenItSaidItWaits) {
  openAndStart(4, {pid});
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 4), RES_OK);
  DirectReader d(pid, 0, 0, 4);
  ASSERT_EQ(d.map(), RES_OK);
  auto signalled = [&] { return port::waitEvent(ev.own, 0) == port::kWaitSignalled; };

  feed(1, 1);
  EXPECT_TRUE(signalled());  // never said anything: every group signals
  d.header->waiting.store(ring::kReading);
  feed(2, 3, 1);
  EXPECT_FALSE(signalled());  // reading: no signal, no system call
  d.header->waiting.store(ring::kWaiting);
  feed(5, 1);
  EXPECT_TRUE(signalled());
  EXPECT_EQ(d.header->waiting.load(), ring::kReading);  // one signal per wait
  feed(6, 1);
  EXPECT_FALSE(signalled());
  d.take(0, 32);

  RingSize got;
  ASSERT_EQ(setWakeFill(pid, 0, 0, 4, 5, &got), RES_OK);
  d.header->waiting.store(ring::kWaiting);
  feed(7, 4, 1);
  EXPECT_FALSE(signalled());  // below the fill
  EXPECT_EQ(d.header->waiting.load(), ring::kWaiting);
  feed(11, 1);
  EXPECT_TRUE(signalled());
  // A full ring signals a waiting client whatever its fill.
  d.take(0, 32);
  ASSERT_EQ(setWakeFill(pid, 0, 0, 4, 600, &got), RES_OK);
  d.header->waiting.store(ring::kWaiting);
  feed(12, 511);
  EXPECT_FALSE(signalled());
  feed(523, 1);
  EXPECT_TRUE(signalled());
  port::closeHandle(ev.own);
}

}  // namespace
}  // namespace qiv::test
