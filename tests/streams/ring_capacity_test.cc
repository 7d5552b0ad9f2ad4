// A client's ring of its own size: resizing keeps every unread record in
// order with its overflow mark and keeps lostCount exact, a smaller ring drops
// the newest records the way a full ring drops them, and every refusal leaves
// the ring and the memory accounts as they were.
#include <atomic>
#include <deque>
#include <thread>

#include "core/families/families.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

// What a ring must hold, kept the plain way: the unread tags, each with its
// mark, the capacity and the records lost.
struct ModelRing {
  struct Rec {
    uint32_t tag;
    bool mark;
  };
  std::deque<Rec> recs;
  size_t capacity;
  uint32_t lost = 0;

  void feed(uint32_t tag) {
    if (recs.size() == capacity) {
      recs.front().mark = true;
      lost++;
    } else {
      recs.push_back({tag, false});
    }
  }
  void resize(size_t c) {
    bool dropped = false;
    while (recs.size() > c) {
      recs.pop_back();
      lost++;
      dropped = true;
    }
    if (dropped) recs.front().mark = true;
    capacity = c;
  }
};

class RingCapacityTest : public StreamsTest {
 protected:
  static constexpr uint32_t kClient = 7301;

  // Card 0 port 0 of `kind`, subscribed and started by kClient.
  void openAndStart(StreamKind kind) {
    kind_ = kind;
    ASSERT_EQ(registerStream(0, 0, kind), 1);
    stream_ = findStream(0, 0, kind);
    ASSERT_GE(stream_, 0);
    if (kind == 7 || kind == 21)
      ensureSubscription(kClient, 0, 0, kind);
    else
      subscribeCard(kClient, 0);
    ASSERT_EQ(startStream(kClient, 0, 0, kind), RES_OK);
  }
  // `n` records tagged from `tag`, handed out as the stream thread does.
  void feed(uint32_t tag, int n) {
    const uint32_t size = kindInfo(kind_).recordSize;
    const int per = streamReadAhead(size);
    StreamSlot s = slot(stream_);
    for (int i = 0; i < n; i += per) {
      std::vector<uint8_t> group;
      for (int j = i; j < n && j < i + per; j++) {
        std::vector<uint8_t> r = makeRecord(kind_, tag + j);
        group.insert(group.end(), r.begin(), r.end());
      }
      ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
      fanOutRecords(stream_, s.generation, group.data(), static_cast<int>(group.size() / size));
      port::unlockMutex(s.ringLock);
    }
  }
  // Up to `max` records (0: until empty) through the batch read.
  std::vector<std::vector<uint8_t>> drain(uint32_t max) {
    const uint32_t size = kindInfo(kind_).recordSize;
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(kBatchRecordSpace);
    for (;;) {
      uint32_t want = max == 0 ? 0 : max - static_cast<uint32_t>(out.size());
      if (max != 0 && want == 0) break;
      RecordBatch b;
      EXPECT_EQ(readRecords(kClient, 0, 0, kind_, area.data(), kBatchRecordSpace, want, &b), RES_OK);
      for (uint32_t i = 0; i < b.count; i++)
        out.emplace_back(area.begin() + i * size, area.begin() + (i + 1) * size);
      if (b.count == 0) break;
    }
    return out;
  }
  uint16_t capacity() {
    uint16_t cap = 0;
    fill(kClient, 0, 0, kind_, &cap);
    return cap;
  }

  StreamKind kind_ = 0;
  int stream_ = -1;
};

struct Step {
  enum Op { Feed, Read, Resize } op;
  int n;  // records fed, records read (0: all), or the new capacity
};
struct Case {
  const char* name;
  StreamKind kind;
  std::vector<Step> steps;
};

TEST_F(RingCapacityTest, ResizingKeepsRecordsOrderMarksAndLostCountExact) {
  using S = Step;
  const std::vector<Case> cases = {
      {"grow a partly filled ring, then fill the room", 4,
       {{S::Feed, 300}, {S::Resize, 2000}, {S::Feed, 1800}, {S::Read, 10}, {S::Feed, 20}}},
      {"grow a wrapped ring", 4,
       {{S::Feed, 400}, {S::Read, 300}, {S::Feed, 350}, {S::Resize, 1000}, {S::Feed, 100}}},
      {"grow a full ring that overflowed: the mark and the count stay", 4,
       {{S::Feed, 600}, {S::Resize, 700}, {S::Feed, 250}, {S::Read, 1}}},
      {"shrink below the fill: the newest go, counted and marked", 4,
       {{S::Feed, 300}, {S::Read, 20}, {S::Resize, 100}, {S::Feed, 5}, {S::Read, 1}, {S::Feed, 2}}},
      {"shrink a wrapped ring below its fill", 1,
       {{S::Feed, 500}, {S::Read, 450}, {S::Feed, 400}, {S::Resize, 64}, {S::Read, 3}}},
      {"shrink to exactly the fill: full, nothing lost", 1,
       {{S::Feed, 200}, {S::Resize, 200}, {S::Feed, 1}}},
      {"shrink an empty ring, then grow it back", 4,
       {{S::Resize, 1}, {S::Feed, 3}, {S::Resize, 512}, {S::Feed, 600}}},
      {"large records keep their 256 default and grow", 7,
       {{S::Feed, 260}, {S::Resize, 1000}, {S::Feed, 800}, {S::Resize, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamsInit();
    ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
    openAndStart(c.kind);
    ModelRing model{{}, static_cast<size_t>(c.kind == 7 ? 256 : 512)};
    ASSERT_EQ(capacity(), model.capacity);
    uint32_t tag = 1;
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      if (s.op == Step::Feed) {
        feed(tag, s.n);
        for (int i = 0; i < s.n; i++) model.feed(tag + i);
        tag += s.n;
      } else if (s.op == Step::Resize) {
        RingSize got;
        ASSERT_EQ(setRingCapacity(kClient, 0, 0, c.kind, s.n, &got), RES_OK);
        model.resize(s.n);
        EXPECT_EQ(got.capacity, static_cast<uint32_t>(s.n));
        EXPECT_EQ(got.count, model.recs.size());
        EXPECT_EQ(got.lostCount, model.lost);
      } else {
        auto read = drain(s.n);
        size_t want = s.n == 0 ? model.recs.size() : std::min<size_t>(s.n, model.recs.size());
        ASSERT_EQ(read.size(), want);
        for (const auto& r : read) {
          EXPECT_EQ(tagOf(r), model.recs.front().tag);
          EXPECT_EQ(presenceOf(r, c.kind), model.recs.front().mark ? 1u | OVERFLOW_MARK : 1u)
              << "tag " << tagOf(r);
          model.recs.pop_front();
        }
      }
      EXPECT_EQ(fill(kClient, 0, 0, c.kind), model.recs.size());
      EXPECT_EQ(capacity(), model.capacity);
      EXPECT_EQ(lostRecords(kClient, 0, 0, c.kind), model.lost);
    }
    // What is left comes out in order, each with its mark.
    auto rest = drain(0);
    ASSERT_EQ(rest.size(), model.recs.size());
    for (size_t i = 0; i < rest.size(); i++) {
      ASSERT_EQ(tagOf(rest[i]), model.recs[i].tag) << i;
      ASSERT_EQ(presenceOf(rest[i], c.kind), model.recs[i].mark ? 1u | OVERFLOW_MARK : 1u) << i;
    }
  }
}

TEST_F(RingCapacityTest, RefusalsLeaveTheRingAndTheMemoryAccountsAlone) {
  openAndStart(4);
  feed(1, 100);
  const uint32_t maxKind4 = static_cast<uint32_t>(kMaxRingBytes / 288);  // 58254
  RingSize got;
  // Only an answer.
  ASSERT_EQ(setRingCapacity(kClient, 0, 0, 4, 0, &got), RES_OK);
  EXPECT_EQ(got.capacity, 512u);
  EXPECT_EQ(got.count, 100u);
  EXPECT_EQ(got.maxCapacity, maxKind4);
  EXPECT_EQ(got.available, maxKind4);

  struct Refusal {
    const char* what;
    uint32_t client;
    uint16_t port;
    StreamKind kind;
    uint32_t capacity;
    int32_t result;
  };
  const Refusal refusals[] = {
      {"more than a ring of the kind may hold", kClient, 0, 4, maxKind4 + 1, RES_RING_SIZE},
      {"far more", kClient, 0, 4, 0xFFFFFFFFu, RES_RING_SIZE},
      {"no subscription", 9999, 0, 4, 1000, RES_STREAM_STATE},
      {"no such stream", kClient, 5, 4, 1000, RES_STREAM_STATE},
      {"a kind without records", kClient, 0, 17, 1000, RES_STREAM_STATE},
      {"a kind outside the table", kClient, 0, 9, 1000, RES_STREAM_STATE},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(setRingCapacity(r.client, 0, r.port, r.kind, r.capacity, &got), r.result);
    EXPECT_EQ(fill(kClient, 0, 0, 4), 100);
    EXPECT_EQ(capacity(), 512);
    EXPECT_EQ(sizedRingBytes(), 0u);
  }

  // No memory for the new ring: refused, the reservation given back.
  failRingAllocations(1);
  EXPECT_EQ(setRingCapacity(kClient, 0, 0, 4, 4000, &got), RES_RING_SIZE);
  EXPECT_EQ(sizedRingBytes(), 0u);
  EXPECT_EQ(capacity(), 512);

  // The ring lock held elsewhere: 34 after the wait, nothing changed.
  port::Handle held = port::createEvent(nullptr), done = port::createEvent(nullptr);
  std::thread holder([&] {
    port::lockMutex(slot(stream_).ringLock, port::kInfinite);
    port::setEvent(held);
    port::waitEvent(done, kWaitMs);
    port::unlockMutex(slot(stream_).ringLock);
  });
  ASSERT_EQ(port::waitEvent(held, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(setRingCapacity(kClient, 0, 0, 4, 4000, &got), RES_RING_BUSY);
  port::setEvent(done);
  holder.join();
  port::closeHandle(held);
  port::closeHandle(done);
  EXPECT_EQ(sizedRingBytes(), 0u);
  EXPECT_EQ(capacity(), 512);

  // A pass-through card has no ring to size.
  setCardDirect(1, true);
  EXPECT_EQ(setRingCapacity(kClient, 1, 0, 4, 1000, &got), RES_NOT_OPEN);
  setCardDirect(1, false);

  // The ring still works as made.
  EXPECT_EQ(drain(0).size(), 100u);
}

TEST_F(RingCapacityTest, LargerRingsAreBoundedPerClientAndInAll) {
  // Four kind-4 streams and a kind-1 one on card 0; five clients each
  // subscribe to all of them.
  for (uint16_t p = 0; p < 4; p++) ASSERT_EQ(registerStream(0, p, 4), 1);
  ASSERT_EQ(registerStream(0, 4, 1), 1);
  const uint32_t maxKind4 = static_cast<uint32_t>(kMaxRingBytes / 288);
  const uint64_t ringBytes = uint64_t{maxKind4} * 288;
  const uint32_t clients[] = {7401, 7402, 7403, 7404, 7405};
  for (uint32_t c : clients) subscribeCard(c, 0);
  RingSize got;
  // A client's four largest rings fit its share; its fifth ring can then not
  // grow beyond the made size.
  for (uint16_t p = 0; p < 4; p++) {
    ASSERT_EQ(setRingCapacity(clients[0], 0, p, 4, maxKind4, &got), RES_OK) << p;
  }
  EXPECT_EQ(sizedRingBytes(), 4 * ringBytes);
  ASSERT_EQ(setRingCapacity(clients[0], 0, 4, 1, 0, &got), RES_OK);
  const uint32_t leftKind1 = static_cast<uint32_t>((kClientRingBytes - 4 * ringBytes) / 54);
  EXPECT_EQ(got.available, 512u);  // what is left is below the made size
  EXPECT_LT(leftKind1, 512u);
  EXPECT_EQ(setRingCapacity(clients[0], 0, 4, 1, 513, &got), RES_RING_SIZE);
  // Shrinking one gives its share back to the client.
  ASSERT_EQ(setRingCapacity(clients[0], 0, 0, 4, 512, &got), RES_OK);
  EXPECT_EQ(sizedRingBytes(), 3 * ringBytes);
  ASSERT_EQ(setRingCapacity(clients[0], 0, 4, 1, 2000, &got), RES_OK);
  ASSERT_EQ(setRingCapacity(clients[0], 0, 4, 1, 512, &got), RES_OK);
  ASSERT_EQ(setRingCapacity(clients[0], 0, 0, 4, maxKind4, &got), RES_OK);

  // Three more clients take the server's whole share; the fifth gets nothing
  // beyond the made size.
  for (int i = 1; i < 4; i++)
    for (uint16_t p = 0; p < 4; p++)
      ASSERT_EQ(setRingCapacity(clients[i], 0, p, 4, maxKind4, &got), RES_OK) << i << " " << p;
  EXPECT_EQ(sizedRingBytes(), 16 * ringBytes);
  EXPECT_LE(sizedRingBytes(), kServerRingBytes);
  EXPECT_EQ(setRingCapacity(clients[4], 0, 0, 4, 513, &got), RES_RING_SIZE);
  EXPECT_EQ(got.available, 512u);
  EXPECT_EQ(setRingCapacity(clients[4], 0, 0, 4, 300, &got), RES_OK);  // smaller costs nothing

  // Freeing subscriptions gives their memory back.
  unsubscribeCard(clients[1], 0);
  EXPECT_EQ(sizedRingBytes(), 12 * ringBytes);
  EXPECT_EQ(setRingCapacity(clients[4], 0, 0, 4, maxKind4, &got), RES_OK);
  unsubscribeClient(clients[0]);
  unsubscribeClient(clients[2]);
  EXPECT_EQ(sizedRingBytes(), 5 * ringBytes);  // client 3 and client 4's one
  streamsInit();
  EXPECT_EQ(sizedRingBytes(), 0u);
}

TEST_F(RingCapacityTest, RequestLayoutInTheBlock) {
  openAndStart(4);
  feed(1, 40);
  std::vector<uint8_t> mem(kRequestBlockSize, 0xCC);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeRingCapacity);
  blk.setU16(kOffSubtype, 0);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffRingKind, 4);
  blk.setU32(kOffRingWanted, 3000);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffRingCapacity), 3000u);
  EXPECT_EQ(blk.u32(kOffRingCount), 40u);
  EXPECT_EQ(blk.u32(kOffRingLost), 0u);
  EXPECT_EQ(blk.u32(kOffRingMax), kMaxRingBytes / 288);
  EXPECT_EQ(blk.u32(kOffRingAvailable), kMaxRingBytes / 288);
  EXPECT_EQ(blk.u32(kOffRingWakeFill), 0u);
  EXPECT_EQ(blk.u32(kOffRingBudget), 0u);
  EXPECT_EQ(mem[564], 0xCC);  // nothing past the answer
  EXPECT_EQ(capacity(), 3000);

  blk.setU32(kOffRingWanted, 0xFFFFFFFFu);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_RING_SIZE);
  EXPECT_EQ(blk.u32(kOffRingCapacity), 3000u);  // unchanged, and said so

  // Subtype 1: the wake fill, with the same answer fields.
  blk.setU16(kOffSubtype, kSubtypeWakeFill);
  blk.setU32(kOffRingWanted, 25);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffRingWakeFill), 25u);
  EXPECT_EQ(blk.u32(kOffRingCapacity), 3000u);
  EXPECT_EQ(blk.u32(kOffRingCount), 40u);
  blk.setU32(kOffRingWanted, 65536);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_RING_SIZE);
  EXPECT_EQ(blk.u32(kOffRingWakeFill), 25u);

  // Subtype 2: the latency budget, always set (0: none), answered at 560.
  blk.setU16(kOffSubtype, kSubtypeLatencyBudget);
  blk.setU32(kOffRingWanted, 2000);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffRingBudget), 2000u);
  EXPECT_EQ(blk.u32(kOffRingWakeFill), 25u);
  blk.setU32(kOffRingWanted, kMaxBudgetUs + 1);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_RING_SIZE);
  EXPECT_EQ(blk.u32(kOffRingBudget), 2000u);  // unchanged, and said so
  blk.setU32(kOffRingWanted, 0);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffRingBudget), 0u);

  blk.setU16(kOffSubtype, 3);  // subtypes 0 to 2 only
  blk.setU32(kOffRingCapacity, 77);
  serveRingCapacityRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_UNKNOWN_REQUEST);
  EXPECT_EQ(blk.u32(kOffRingCapacity), 77u);
  EXPECT_EQ(capacity(), 3000);
}

// The wake fill: a group signals the client's event only once the ring holds
// that many records, or when it fills the ring or drops a record.
TEST_F(RingCapacityTest, WakeFillSignalsOnlyFromThatFillOnOrWhenRecordsWouldBeLost) {
  kind_ = 4;
  ASSERT_EQ(registerStream(0, 0, 4), 1);
  stream_ = findStream(0, 0, 4);
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 4), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 4), RES_OK);
  auto signalled = [&] { return port::waitEvent(ev.own, 0) == port::kWaitSignalled; };
  auto readAll = [&] {
    std::vector<uint8_t> area(kBatchRecordSpace);
    RecordBatch b;
    do ASSERT_EQ(readRecords(pid, 0, 0, 4, area.data(), kBatchRecordSpace, 0, &b), RES_OK);
    while (b.count > 0);
  };
  RingSize got;
  struct Step {
    const char* what;
    int feed;
    bool signal;
  };
  // Made behaviour first: every group.
  feed(1, 1);
  EXPECT_TRUE(signalled());
  ASSERT_EQ(setWakeFill(pid, 0, 0, 4, 10, &got), RES_OK);
  EXPECT_EQ(got.wakeFill, 10u);
  EXPECT_EQ(got.count, 1u);
  const Step steps[] = {
      {"below the fill", 4, false},   // 5 held
      {"still below", 4, false},      // 9
      {"reaches it", 1, true},        // 10
      {"above it", 2, true},          // 12
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    feed(100, st.feed);
    EXPECT_EQ(signalled(), st.signal);
  }
  readAll();
  feed(200, 3);
  EXPECT_FALSE(signalled());
  // A fill above the ring: a full ring and every dropped record signal.
  ASSERT_EQ(setRingCapacity(pid, 0, 0, 4, 8, &got), RES_OK);
  ASSERT_EQ(setWakeFill(pid, 0, 0, 4, 100, &got), RES_OK);
  feed(300, 4);
  EXPECT_FALSE(signalled());  // 7 held
  feed(400, 1);
  EXPECT_TRUE(signalled());  // full
  feed(500, 1);
  EXPECT_TRUE(signalled());  // dropped
  // Back to every group.
  ASSERT_EQ(setWakeFill(pid, 0, 0, 4, 1, &got), RES_OK);
  EXPECT_EQ(got.wakeFill, 0u);
  readAll();
  feed(600, 1);
  EXPECT_TRUE(signalled());
  // Refusals change nothing.
  EXPECT_EQ(setWakeFill(pid, 0, 0, 4, kMaxRingRecords + 1, &got), RES_RING_SIZE);
  EXPECT_EQ(setWakeFill(pid, 0, 0, 17, 5, &got), RES_STREAM_STATE);
  EXPECT_EQ(setWakeFill(9999, 0, 0, 4, 5, &got), RES_STREAM_STATE);
  feed(700, 1);
  EXPECT_TRUE(signalled());
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
}

// A real stream thread fans out at full speed while the client reads and
// resizes its ring back and forth: every record made is either delivered, in
// order, or counted in lostCount, and nothing else.
TEST_F(RingCapacityTest, ResizingWhileTheStreamThreadFansOutLosesNothingUncounted) {
  dev.setRecording(false);
  NumberedReads& stream = numbered(1, true);
  ASSERT_EQ(registerStream(0, 0, 1), 1);
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, 1), RES_OK);
  ASSERT_EQ(startStream(pid, 0, 0, 1), RES_OK);
  ASSERT_TRUE(dev.signal(0, 0, 1));

  const uint32_t sizes[] = {4000, 16, 600, 1, 2500, 100, 9000, 3};
  uint32_t received = 0, lastSeq = 0, marks = 0, misorders = 0;
  std::vector<uint8_t> area(kBatchRecordSpace);
  auto readAll = [&] {
    for (;;) {
      RecordBatch b;
      EXPECT_EQ(readRecords(pid, 0, 0, 1, area.data(), kBatchRecordSpace, 0, &b), RES_OK);
      for (uint32_t i = 0; i < b.count; i++) {
        const uint8_t* r = area.data() + i * 54;
        uint32_t seq = NumberedReads::numberOf(r), presence;
        std::memcpy(&presence, r + 4, 4);
        if (seq <= lastSeq) misorders++;
        lastSeq = seq;
        marks += (presence & OVERFLOW_MARK) != 0;
      }
      received += b.count;
      if (b.count == 0) return;
    }
  };
  for (int round = 0; round < 40; round++) {
    RingSize got;
    ASSERT_EQ(setRingCapacity(pid, 0, 0, 1, sizes[round % 8], &got), RES_OK);
    ASSERT_EQ(port::waitEvent(ev.own, kWaitMs), port::kWaitSignalled);  // records came meanwhile
    readAll();
  }
  stream.producing = false;
  ASSERT_EQ(port::waitEvent(stream.idle, kWaitMs), port::kWaitSignalled);
  // The last group may still be on its way into the ring: read until every
  // record made is accounted for, waking on the client's event.
  for (readAll(); received + lostRecords(pid, 0, 0, 1) < stream.last.load(); readAll())
    ASSERT_EQ(port::waitEvent(ev.own, kWaitMs), port::kWaitSignalled);
  EXPECT_EQ(misorders, 0u);
  EXPECT_GT(lostRecords(pid, 0, 0, 1), 0u);  // the small rings overflowed
  EXPECT_GT(marks, 0u);
  EXPECT_EQ(received + lostRecords(pid, 0, 0, 1), stream.last.load());
  // The memory of larger rings goes back when the subscription ends.
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
  EXPECT_EQ(sizedRingBytes(), 0u);
}

}  // namespace
}  // namespace qiv::test
