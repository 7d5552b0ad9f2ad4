// A subscription's filters and latency budget: the fan-out stores only the
// records that pass (the same on the request path and the direct path), a
// record kept out is neither stored nor lost, a refused list changes
// nothing, the filters go with the subscription; a client with a budget is
// woken once its oldest record not woken for has waited that long, never
// sooner than three quarters of it and never again for records it was
// woken for.
#include <chrono>
#include <random>
#include <thread>

#include "core/families/families.h"
#include "core/streams/stream_internal.h"
#include "tests/streams/stream_fixture.h"

namespace qiv::test {
namespace {

using filter::Entry;

constexpr StreamKind kKind = 4;  // 288-byte records
// The bytes the cases filter on: one byte at 20, a u16 at 22, a u32 at 24.
constexpr uint16_t kByteAt = 20, kHalfAt = 22, kWordAt = 24;

// Record `tag` with its fields made from the tag, so every case sees a mix.
std::vector<uint8_t> fieldRecord(uint32_t tag) {
  std::vector<uint8_t> r = makeRecord(kKind, tag);
  r[kByteAt] = static_cast<uint8_t>(tag * 7);
  const uint16_t half = static_cast<uint16_t>(tag * 0x0101u);
  std::memcpy(r.data() + kHalfAt, &half, 2);
  const uint32_t word = tag * 0x01000193u;
  std::memcpy(r.data() + kWordAt, &word, 4);
  return r;
}

Entry eq(uint16_t offset, uint8_t width, uint32_t mask, uint32_t value) {
  return Entry{offset, width, filter::kEqual, mask, value};
}
Entry ne(uint16_t offset, uint8_t width, uint32_t mask, uint32_t value) {
  return Entry{offset, width, filter::kNotEqual, mask, value};
}

class FilterTest : public StreamsTest {
 protected:
  static constexpr uint32_t kClient = 7401;

  void openStream() {
    ASSERT_EQ(registerStream(0, 0, kKind), 1);
    stream_ = findStream(0, 0, kKind);
    ASSERT_GE(stream_, 0);
  }
  void startFor(uint32_t client) {
    subscribeCard(client, 0);
    ASSERT_EQ(startStream(client, 0, 0, kKind), RES_OK);
  }
  // Records `from` .. `from + n - 1`, handed out as the stream thread does.
  void feed(uint32_t from, int n) {
    const int per = streamReadAhead(288);
    StreamSlot s = slot(stream_);
    for (int i = 0; i < n; i += per) {
      std::vector<uint8_t> group;
      std::vector<uint64_t> stamps;
      for (int j = i; j < n && j < i + per; j++) {
        std::vector<uint8_t> r = fieldRecord(from + j);
        group.insert(group.end(), r.begin(), r.end());
        stamps.push_back(port::monotonicNs());  // stamped as the stream thread does
      }
      ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
      fanOutRecords(stream_, s.generation, group.data(), stamps.data(), static_cast<int>(group.size() / 288));
      port::unlockMutex(s.ringLock);
    }
  }
  std::vector<std::vector<uint8_t>> drain(uint32_t client) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(kBatchRecordSpace);
    for (;;) {
      RecordBatch b;
      EXPECT_EQ(readRecords(client, 0, 0, kKind, area.data(), kBatchRecordSpace, 0, &b), RES_OK);
      for (uint32_t i = 0; i < b.count; i++) out.emplace_back(area.begin() + i * 288, area.begin() + (i + 1) * 288);
      if (b.count == 0) break;
    }
    return out;
  }
  int32_t set(uint32_t client, uint32_t mode, std::vector<Entry> entries, FilterAnswer* a = nullptr) {
    FilterAnswer local;
    return setFilters(client, 0, 0, kKind, true, mode, entries.data(), static_cast<uint32_t>(entries.size()),
                      a != nullptr ? a : &local);
  }
  uint64_t filtered(uint32_t client) {
    FilterAnswer a;
    EXPECT_EQ(setFilters(client, 0, 0, kKind, false, 0, nullptr, 0, &a), RES_OK);
    return a.filtered;
  }

  int stream_ = -1;
};

struct FilterCase {
  const char* name;
  uint32_t mode;
  std::vector<Entry> entries;
};

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"one byte equal, full mask", filter::kAccept, {eq(kByteAt, 1, 0xFF, 7 * 3 & 0xFF)}},
      {"one byte under a mask: the low three bits", filter::kAccept, {eq(kByteAt, 1, 0x07, 5)}},
      {"one byte not equal", filter::kAccept, {ne(kByteAt, 1, 0xFF, 14)}},
      {"u16 equal", filter::kAccept, {eq(kHalfAt, 2, 0xFFFF, 0x0A0A)}},
      {"u16 under a mask: the high byte", filter::kAccept, {eq(kHalfAt, 2, 0xFF00, 0x0300)}},
      {"u32 equal", filter::kAccept, {eq(kWordAt, 4, 0xFFFFFFFF, 9 * 0x01000193u)}},
      {"u32 under a mask: bit 24 set", filter::kAccept, {eq(kWordAt, 4, 0x01000000, 0x01000000)}},
      {"a record that passes one of several", filter::kAccept,
       {eq(kByteAt, 1, 0xFF, 7), eq(kHalfAt, 2, 0xFFFF, 0x0505), eq(kWordAt, 4, 0xFFFFFFFF, 11 * 0x01000193u),
        eq(12, 4, 0xFFFFFFFF, 40)}},
      {"eight identifiers of one field, under two masks", filter::kAccept,
       {eq(12, 1, 0x0F, 1), eq(12, 1, 0x0F, 3), eq(12, 1, 0x0F, 5), eq(12, 1, 0x0F, 7), eq(12, 1, 0xFF, 200),
        eq(12, 1, 0xFF, 201), eq(12, 1, 0xFF, 202), eq(12, 1, 0xFF, 203)}},
      {"reject list: everything but two values", filter::kReject,
       {eq(kByteAt, 1, 0xFF, 7), eq(kByteAt, 1, 0xFF, 14)}},
      {"reject list of a not-equal: only that value passes", filter::kReject, {ne(kHalfAt, 2, 0xFFFF, 0x0202)}},
      {"reject list with equal and not-equal entries on one field", filter::kReject,
       {eq(kWordAt, 4, 0x0000000F, 3), ne(kWordAt, 4, 0x00000003, 1)}},
      {"no entries: no filters, every record passes", filter::kAccept, {}},
  };
  return cases;
}

// Every case against the plain rule, through the batch read and through a
// mapped ring, with a second client without filters beside it; the records
// kept out are counted as filtered and never as lost.
TEST_F(FilterTest, TheFanOutStoresExactlyTheRecordsThatPassOnBothPaths) {
  constexpr uint32_t kPlain = 7402, kMapped = 7403;
  constexpr int kRecords = 300;
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(c.name);
    streamsInit();
    ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
    openStream();
    for (uint32_t client : {kClient, kPlain, kMapped}) startFor(client);
    ASSERT_EQ(set(kClient, c.mode, c.entries), RES_OK);
    ASSERT_EQ(set(kMapped, c.mode, c.entries), RES_OK);
    DirectReader mapped(kMapped, 0, 0, kKind);
    ASSERT_EQ(mapped.map(ring::kVersionStamped), RES_OK);
    // Two rounds: fed, read; fed again, read.
    std::vector<uint32_t> want;
    std::vector<uint32_t> gotBatch, gotDirect;
    for (int round = 0; round < 2; round++) {
      const uint32_t from = 1 + round * kRecords;
      feed(from, kRecords);
      for (uint32_t t = from; t < from + kRecords; t++) {
        std::vector<uint8_t> r = fieldRecord(t);
        if (c.entries.empty() ||
            filter::passes(c.entries.data(), static_cast<uint32_t>(c.entries.size()), c.mode, r.data()))
          want.push_back(t);
      }
      for (const auto& r : drain(kClient)) gotBatch.push_back(tagOf(r));
      for (const auto& r : mapped.take(0, 64)) gotDirect.push_back(tagOf(r));
      EXPECT_EQ(drain(kPlain).size(), static_cast<size_t>(kRecords));
    }
    EXPECT_EQ(gotBatch, want);
    EXPECT_EQ(gotDirect, want);
    EXPECT_GT(want.size(), 0u);
    if (!c.entries.empty()) {
      EXPECT_LT(want.size(), static_cast<size_t>(2 * kRecords));
    }
    EXPECT_EQ(filtered(kClient), 2 * kRecords - want.size());
    EXPECT_EQ(lostRecords(kClient, 0, 0, kKind), 0u);
    EXPECT_EQ(lostRecords(kMapped, 0, 0, kKind), 0u);
    EXPECT_EQ(filtered(kPlain), 0u);
  }
}

// Many subscriptions of one stream with lists drawn at random: the index
// answers every one of them as the plain rule does.
TEST_F(FilterTest, TheIndexAnswersManySubscriptionsAsThePlainRule) {
  openStream();
  constexpr int kSubs = 40;
  std::mt19937 rng(33);
  struct Sub {
    uint32_t client;
    uint32_t mode;
    std::vector<Entry> entries;
  };
  std::vector<Sub> subs;
  const uint16_t offsets[] = {kByteAt, kHalfAt, kWordAt, 12};
  for (int i = 0; i < kSubs; i++) {
    Sub s{static_cast<uint32_t>(9000 + i), static_cast<uint32_t>(rng() % 2), {}};
    const int n = 1 + rng() % 8;
    for (int e = 0; e < n; e++) {
      const uint8_t widths[] = {1, 2, 4};
      const uint8_t width = widths[rng() % 3];
      const uint16_t offset = offsets[rng() % 4];
      uint32_t mask = filter::widthMask(width) & (rng() % 4 == 0 ? rng() : 0xFFFFFFFFu);
      if (rng() % 3 == 0) mask &= 0x0F;
      // Values drawn from real records, so equal entries match now and then.
      const std::vector<uint8_t> r = fieldRecord(1 + rng() % 64);
      const uint32_t value = filter::fieldOf(r.data(), offset, width, mask);
      s.entries.push_back(Entry{offset, width, static_cast<uint8_t>(rng() % 5 == 0 ? 1 : 0), mask, value});
    }
    startFor(s.client);
    ASSERT_EQ(set(s.client, s.mode, s.entries), RES_OK);
    subs.push_back(s);
  }
  feed(1, 256);
  for (const Sub& s : subs) {
    std::vector<uint32_t> want, got;
    for (uint32_t t = 1; t <= 256; t++)
      if (filter::passes(s.entries.data(), static_cast<uint32_t>(s.entries.size()), s.mode, fieldRecord(t).data()))
        want.push_back(t);
    for (const auto& r : drain(s.client)) got.push_back(tagOf(r));
    EXPECT_EQ(got, want) << "client " << s.client;
  }
  // A subscription's filters go with it; the others' stay in force.
  unsubscribeCard(subs[0].client, 0);
  unsubscribeCard(subs[5].client, 0);
  feed(1000, 64);
  for (size_t i = 1; i < subs.size(); i++) {
    if (i == 5) continue;
    const Sub& s = subs[i];
    std::vector<uint32_t> want, got;
    for (uint32_t t = 1000; t < 1064; t++)
      if (filter::passes(s.entries.data(), static_cast<uint32_t>(s.entries.size()), s.mode, fieldRecord(t).data()))
        want.push_back(t);
    for (const auto& r : drain(s.client)) got.push_back(tagOf(r));
    EXPECT_EQ(got, want) << "client " << s.client;
  }
}

// A filtered client whose ring overflows: the records kept out take no room
// and are not lost; the passing ones that found the ring full are, with the
// mark on the oldest record kept.
TEST_F(FilterTest, AFilteredRingThatOverflowsMarksItsOldestKeptRecordAndCountsOnlyPassingRecords) {
  openStream();
  startFor(kClient);
  RingSize rs;
  ASSERT_EQ(setRingCapacity(kClient, 0, 0, kKind, 8, &rs), RES_OK);
  // Tags whose low two bits are 0: one in four passes.
  ASSERT_EQ(set(kClient, filter::kAccept, {eq(12, 1, 0x03, 0)}), RES_OK);
  feed(1, 60);  // 15 pass: 8 stored, 7 lost
  EXPECT_EQ(lostRecords(kClient, 0, 0, kKind), 7u);
  EXPECT_EQ(filtered(kClient), 45u);
  auto got = drain(kClient);
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(tagOf(got[i]), 4u * (i + 1));
    const bool marked = (presenceOf(got[i], kKind) & OVERFLOW_MARK) != 0;
    EXPECT_EQ(marked, i == 0) << i;
  }
  // Room again: what passes is stored, nothing more is lost.
  feed(100, 8);
  EXPECT_EQ(drain(kClient).size(), 2u);
  EXPECT_EQ(lostRecords(kClient, 0, 0, kKind), 7u);
  // A start begins the counts anew.
  ASSERT_EQ(stopStream(kClient, 0, 0, kKind), RES_OK);
  ASSERT_EQ(startStream(kClient, 0, 0, kKind), RES_OK);
  EXPECT_EQ(filtered(kClient), 0u);
}

// A list with any bad part is refused whole with a code that says which
// entry and why; the list in force stays in force.
TEST_F(FilterTest, ABadListIsRefusedWholeAndChangesNothing) {
  openStream();
  startFor(kClient);
  ASSERT_EQ(set(kClient, filter::kAccept, {eq(12, 1, 0xFF, 3)}), RES_OK);
  struct Bad {
    const char* name;
    uint32_t mode;
    std::vector<Entry> entries;
    uint32_t badEntry;
    filter::Check why;
  };
  std::vector<Entry> tooMany(33, eq(12, 1, 0xFF, 1));
  const std::vector<Bad> bads = {
      {"width 3", filter::kAccept, {eq(12, 1, 0xFF, 1), eq(12, 3, 0xFF, 1)}, 1, filter::kBadWidth},
      {"width 0", filter::kAccept, {eq(12, 0, 0, 0)}, 0, filter::kBadWidth},
      {"offset past the record", filter::kAccept, {eq(287, 2, 0xFF, 1)}, 0, filter::kBadOffset},
      {"offset far past the record", filter::kAccept, {eq(12, 1, 0xFF, 1), eq(60000, 4, 1, 1)}, 1,
       filter::kBadOffset},
      {"mask above the width", filter::kAccept, {eq(12, 1, 0x1FF, 1)}, 0, filter::kBadMask},
      {"value outside the mask", filter::kAccept, {eq(12, 2, 0x00FF, 0x0100)}, 0, filter::kBadValue},
      {"an op that is neither", filter::kAccept, {Entry{12, 1, 2, 0xFF, 1}}, 0, filter::kBadOp},
      {"33 entries", filter::kAccept, tooMany, 33, filter::kBadCount},
      {"a mode that is neither", 2, {eq(12, 1, 0xFF, 1)}, 1, filter::kBadMode},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    FilterAnswer a;
    EXPECT_EQ(set(kClient, b.mode, b.entries, &a), RES_FILTER);
    EXPECT_EQ(a.badEntry, b.badEntry);
    EXPECT_EQ(a.why, static_cast<uint32_t>(b.why));
    EXPECT_EQ(a.entries, 1u);  // the list in force, unchanged
  }
  feed(1, 10);
  auto got = drain(kClient);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tagOf(got[0]), 3u);
  // 32 entries are taken; 0 entries remove the filters.
  std::vector<Entry> most(32, eq(12, 1, 0xFF, 5));
  EXPECT_EQ(set(kClient, filter::kAccept, most), RES_OK);
  EXPECT_EQ(set(kClient, filter::kAccept, {}), RES_OK);
  feed(1, 10);
  EXPECT_EQ(drain(kClient).size(), 10u);
  // Refusals of the request itself: a kind without records, a pass-through card.
  FilterAnswer a;
  EXPECT_EQ(setFilters(kClient, 0, 0, 17, true, 0, nullptr, 0, &a), RES_STREAM_STATE);
  setCardDirect(0, true);
  EXPECT_EQ(setFilters(kClient, 0, 0, kKind, true, 0, nullptr, 0, &a), RES_NOT_OPEN);
  setCardDirect(0, false);
}

// The request's layout: the entries read from 560, the answer in its places
// and nothing past it.
TEST_F(FilterTest, RequestLayoutInTheBlock) {
  openStream();
  startFor(kClient);
  std::vector<uint8_t> mem(kRequestBlockSize, 0xCC);
  RequestBlock blk{mem.data()};
  blk.setU16(kOffType, kTypeStreamFilter);
  blk.setU16(kOffSubtype, kSubtypeFilterSet);
  blk.setU16(kOffCard, 0);
  blk.setU16(kOffPort, 0);
  blk.setU32(kOffFilterKind, kKind);
  blk.setU32(kOffFilterCount, 2);
  blk.setU32(kOffFilterMode, filter::kAccept);
  filter::putEntry(blk.at(kOffFilterEntries), eq(12, 1, 0xFF, 2));
  filter::putEntry(blk.at(kOffFilterEntries + kFilterEntryBytes), eq(12, 4, 0xFFFFFFFF, 4));
  serveStreamFilterRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u32(kOffFilterInForce), 2u);
  EXPECT_EQ(blk.u32(kOffFilterModeInForce), 0u);
  EXPECT_EQ(blk.u32(kOffFilterBadEntry), 0xFFFFFFFFu);
  EXPECT_EQ(blk.u32(kOffFilterWhy), 0u);
  EXPECT_EQ(blk.u64(kOffFilterFiltered), 0u);
  EXPECT_EQ(mem[1008], 0xCC);
  feed(1, 5);
  auto got = drain(kClient);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tagOf(got[0]), 2u);
  EXPECT_EQ(tagOf(got[1]), 4u);
  blk.setU16(kOffSubtype, kSubtypeFilterQuery);
  serveStreamFilterRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_OK);
  EXPECT_EQ(blk.u64(kOffFilterFiltered), 3u);
  // A count above 32 is refused before any entry is read.
  blk.setU16(kOffSubtype, kSubtypeFilterSet);
  blk.setU32(kOffFilterCount, 0xFFFFFFFFu);
  serveStreamFilterRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_FILTER);
  EXPECT_EQ(blk.u32(kOffFilterWhy), static_cast<uint32_t>(filter::kBadCount));
  EXPECT_EQ(blk.u32(kOffFilterInForce), 2u);
  blk.setU16(kOffSubtype, 2);
  blk.setU32(kOffFilterInForce, 77);
  serveStreamFilterRequest(blk, kClient);
  EXPECT_EQ(blk.result(), RES_UNKNOWN_REQUEST);
  EXPECT_EQ(blk.u32(kOffFilterInForce), 77u);
}

// ---- Latency budgets -------------------------------------------------------

class BudgetTest : public FilterTest {
 protected:
  using Ms = std::chrono::milliseconds;
  // Milliseconds until `ev` is signalled (-1: not within `limitMs`).
  static double waitMs(port::Handle ev, int limitMs) {
    const auto t0 = std::chrono::steady_clock::now();
    if (port::waitEvent(ev, limitMs) != port::kWaitSignalled) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

// The tolerance the docs state: a wake-up comes no sooner than three
// quarters of the budget after the oldest record's stamp, and no later than
// the budget plus the timer's lateness; the tests allow 2 s of that.
constexpr int kLateMs = 2000;

TEST_F(BudgetTest, AWaitingClientIsWokenOnceItsOldestRecordHasWaitedTheBudget) {
  constexpr uint32_t kBudgetUs = 60000;  // 60 ms
  openStream();
  startFor(pid);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, kKind), RES_OK);
  RingSize rs;
  ASSERT_EQ(setLatencyBudget(pid, 0, 0, kKind, kBudgetUs, &rs), RES_OK);
  EXPECT_EQ(rs.budgetUs, kBudgetUs);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const auto fed = std::chrono::steady_clock::now();
    feed(1 + round * 10, 2);  // below the fill (half the ring): no signal now
    const double ms = waitMs(ev.own, kBudgetUs / 1000 + kLateMs);
    const double sinceFed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fed).count();
    ASSERT_GE(ms, 0) << "never woken";
    EXPECT_GE(sinceFed, 0.75 * kBudgetUs / 1000 - 1);
    // Records it was woken for, left unread, never wake it again.
    EXPECT_EQ(port::waitEvent(ev.own, 3 * kBudgetUs / 1000), port::kWaitTimeout);
    if (round == 1) {
      EXPECT_EQ(drain(pid).size(), 4u);  // read or not: the same from here on
    }
  }
  // A fill reached wakes it at once, whatever the budget.
  RingSize wf;
  ASSERT_EQ(setWakeFill(pid, 0, 0, kKind, 3, &wf), RES_OK);
  drain(pid);
  feed(100, 3);
  EXPECT_EQ(port::waitEvent(ev.own, 0), port::kWaitSignalled);
  // Budget 0: every group signals again, as made.
  ASSERT_EQ(setWakeFill(pid, 0, 0, kKind, 1, &wf), RES_OK);
  ASSERT_EQ(setLatencyBudget(pid, 0, 0, kKind, 0, &rs), RES_OK);
  feed(200, 1);
  EXPECT_EQ(port::waitEvent(ev.own, 0), port::kWaitSignalled);
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
}

// A mapped client is woken only while it says it waits: one that reads
// (waiting word 1) gets no wake-up from the timer; one that then says it
// waits is woken for what came after.
TEST_F(BudgetTest, AMappedClientThatIsNotWaitingIsNotWoken) {
  constexpr uint32_t kBudgetUs = 40000;
  openStream();
  startFor(pid);
  ClientEvent ev = makeClientEvent();
  ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, kKind), RES_OK);
  DirectReader view(pid, 0, 0, kKind);
  ASSERT_EQ(view.map(ring::kVersionStamped), RES_OK);
  RingSize rs;
  ASSERT_EQ(setLatencyBudget(pid, 0, 0, kKind, kBudgetUs, &rs), RES_OK);
  view.header->waiting.store(ring::kReading);
  feed(1, 2);
  EXPECT_EQ(port::waitEvent(ev.own, 3 * kBudgetUs / 1000), port::kWaitTimeout);
  EXPECT_EQ(view.take(0, 64).size(), 2u);
  view.header->waiting.store(ring::kWaiting);
  feed(10, 1);
  EXPECT_GE(waitMs(ev.own, kBudgetUs / 1000 + kLateMs), 0);
  EXPECT_EQ(view.header->waiting.load(), static_cast<uint32_t>(ring::kReading));  // the server said it woke it
  view.unmap();
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
}

// One timer for every subscription: a client with several subscriptions
// whose deadlines come together is woken once, within the tolerance.
TEST_F(BudgetTest, SubscriptionsDueTogetherWakeTheirClientOnce) {
  const StreamKind kinds[] = {1, 2, 3, 4};
  std::vector<int> streams;
  for (StreamKind k : kinds) {
    ASSERT_EQ(registerStream(0, 0, k), 1);
    streams.push_back(findStream(0, 0, k));
  }
  subscribeCard(pid, 0);
  ClientEvent ev = makeClientEvent();
  for (StreamKind k : kinds) {
    ASSERT_EQ(startStream(pid, 0, 0, k), RES_OK);
    ASSERT_EQ(setSubscriberEvent(pid, 0, 0, ev.given, k), RES_OK);
    RingSize rs;
    ASSERT_EQ(setLatencyBudget(pid, 0, 0, k, 30000, &rs), RES_OK);
  }
  for (size_t i = 0; i < streams.size(); i++) {
    StreamSlot s = slot(streams[i]);
    std::vector<uint8_t> r = makeRecord(kinds[i], 1);
    ASSERT_TRUE(port::lockMutex(s.ringLock, kWaitMs));
    fanOutRecords(streams[i], s.generation, r.data(), 1);
    port::unlockMutex(s.ringLock);
  }
  EXPECT_GE(waitMs(ev.own, 30 + kLateMs), 0);
  EXPECT_EQ(port::waitEvent(ev.own, 100), port::kWaitTimeout);
  unsubscribeCard(pid, 0);
  port::closeHandle(ev.own);
}

}  // namespace
}  // namespace qiv::test
