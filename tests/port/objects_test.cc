// Events, mappings, mutexes and gifts as one thread of one process sees them.
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::shmPath;
using test::uniqueName;

TEST(Event, StartsClearAndResetsAfterOneWait) {
  Handle e = createEvent(nullptr);
  ASSERT_NE(e, kNullHandle);
  EXPECT_EQ(waitEvent(e, 0), kWaitTimeout);
  EXPECT_TRUE(setEvent(e));
  EXPECT_TRUE(setEvent(e));  // setting a set event changes nothing
  // The two sets above add up to one signal, not two: this wait takes it and the next one times
  // out.
  EXPECT_EQ(waitEvent(e, 0), kWaitSignalled);
  EXPECT_EQ(waitEvent(e, 0), kWaitTimeout);
  EXPECT_TRUE(setEvent(e));
  // The event is already set, so the unlimited wait returns at once; a lost signal would show up
  // as a hang.
  EXPECT_EQ(waitEvent(e, kInfinite), kWaitSignalled);
  closeHandle(e);
}

TEST(Event, TimedWaitLastsAtLeastItsLimit) {
  Handle e = createEvent(nullptr);
  uint64_t t0 = monotonicMs();
  EXPECT_EQ(waitEvent(e, 30), kWaitTimeout);
  // Only the lower bound is checked, since a busy machine can delay the return by any amount.
  EXPECT_GE(monotonicMs() - t0, 30u);
  closeHandle(e);
}

TEST(Event, NegativeLimitOtherThanInfiniteFails) {
  Handle e = createEvent(nullptr);
  // With the event set, a wait that treated -2 like infinite would succeed and take the signal;
  // the wait with limit 0 below shows that it is still there.
  setEvent(e);
  EXPECT_EQ(waitEvent(e, -2), kWaitFailed);
  EXPECT_EQ(waitEvent(e, 0), kWaitSignalled);  // the failed call took nothing
  closeHandle(e);
}

TEST(Event, SameNameIsOneEventAndUnnamedOnesAreDistinct) {
  std::string name = uniqueName("e");
  Handle a = createEvent(name.c_str()), b = createEvent(name.c_str());
  Handle u = createEvent(nullptr), w = createEvent(nullptr);
  ASSERT_TRUE(a && b && u && w);
  EXPECT_NE(a, b);
  setEvent(a);
  // The signal set through a is taken through b, so a finds nothing left. With the two unnamed
  // events below, w must not see the signal of u.
  EXPECT_EQ(waitEvent(b, 0), kWaitSignalled);
  EXPECT_EQ(waitEvent(a, 0), kWaitTimeout);
  setEvent(u);
  EXPECT_EQ(waitEvent(w, 0), kWaitTimeout);
  EXPECT_EQ(waitEvent(u, 0), kWaitSignalled);
  for (Handle h : {a, b, u, w}) EXPECT_TRUE(closeHandle(h));
}

// A duplicate is the same event under a value of its own: it outlives the
// first handle, and only events of this process are duplicated.
TEST(Event, ADuplicateIsTheSameEventAndOutlivesTheOriginal) {
  Handle ev = createEvent(nullptr);
  Handle dup = duplicateEvent(ev);
  ASSERT_NE(dup, kNullHandle);
  EXPECT_NE(dup, ev);
  EXPECT_TRUE(setEvent(dup));
  EXPECT_EQ(waitEvent(ev, 0), kWaitSignalled);
  EXPECT_EQ(waitEvent(dup, 0), kWaitTimeout);  // one event: the signal was taken
  EXPECT_TRUE(closeHandle(ev));
  // The original handle is closed by now, so the event is kept alive by the duplicate alone.
  EXPECT_TRUE(setEvent(dup));
  EXPECT_EQ(waitEvent(dup, 0), kWaitSignalled);
  EXPECT_EQ(duplicateEvent(ev), kNullHandle);  // closed
  Handle m = createMapping(uniqueName("m").c_str(), 16);
  EXPECT_EQ(duplicateEvent(m), kNullHandle);   // not an event
  EXPECT_EQ(duplicateEvent(kNullHandle), kNullHandle);
  closeHandle(m);
  EXPECT_TRUE(closeHandle(dup));
}

TEST(Mapping, NewContentIsZeroAndHandlesShareIt) {
  std::string name = uniqueName("m");
  Handle a = createMapping(name.c_str(), 10000);
  ASSERT_NE(a, kNullHandle);
  auto* va = static_cast<uint8_t*>(mapView(a));
  ASSERT_NE(va, nullptr);
  // Each byte is checked before the first write, so leftover content anywhere in the 10000 bytes
  // would be caught.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(va[i], 0) << i;
  va[0] = 1;
  va[9999] = 2;
  // A smaller create opens the same object whole; a larger one grows it.
  Handle b = createMapping(name.c_str(), 4);
  // Growing happens while the view va is in use. That view must stay valid and keep its content,
  // which the check of va[0] further down confirms.
  Handle c = createMapping(name.c_str(), 20000);
  auto* vb = static_cast<uint8_t*>(mapView(b));
  auto* vc = static_cast<uint8_t*>(mapView(c));
  ASSERT_TRUE(vb && vc);
  EXPECT_EQ(vb[0], 1);
  // Index 9999 lies far beyond the 4 bytes asked for, so this read relies on the view covering the
  // whole object and not just the requested size.
  EXPECT_EQ(vb[9999], 2);
  EXPECT_EQ(vc[9999], 2);
  // The part added by growing, from index 10000 on, must read as zero like new content; the write
  // that follows shows that it is backed by memory.
  EXPECT_EQ(vc[19999], 0);
  vc[19999] = 3;
  EXPECT_EQ(va[0], 1);
  for (void* v : {static_cast<void*>(va), static_cast<void*>(vb), static_cast<void*>(vc)})
    EXPECT_TRUE(unmapView(v));
  for (Handle h : {a, b, c}) EXPECT_TRUE(closeHandle(h));
}

TEST(Mapping, ViewOutlivesItsHandle) {
  Handle m = createMapping(uniqueName("m").c_str(), 64);
  auto* v = static_cast<uint8_t*>(mapView(m));
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(closeHandle(m));
  // Writes the last of the 64 bytes after the handle is gone. The view holds the memory on its own
  // until unmapView, so each view needs its own release.
  v[63] = 7;
  EXPECT_EQ(v[63], 7);
  EXPECT_TRUE(unmapView(v));
}

TEST(Mapping, BadSizesAndUnknownViewsAreRefused) {
  EXPECT_EQ(createMapping(uniqueName("z").c_str(), 0), kNullHandle);
  int local = 0;
  EXPECT_FALSE(unmapView(nullptr));
  // The address of a local variable never came from mapView and must be refused rather than
  // unmapped.
  EXPECT_FALSE(unmapView(&local));
  Handle m = createMapping(uniqueName("m").c_str(), 8);
  void* v = mapView(m);
  ASSERT_NE(v, nullptr);
  // Only the exact address returned by mapView is accepted. One byte further on is still inside
  // the view, yet it is refused and the view stays usable for the proper call.
  EXPECT_FALSE(unmapView(static_cast<char*>(v) + 1));
  EXPECT_TRUE(unmapView(v));
  // The address is forgotten once unmapped, so a second call fails instead of touching whatever
  // may be mapped there later.
  EXPECT_FALSE(unmapView(v));
  closeHandle(m);
}

TEST(Mutex, IsRecursiveForItsOwner) {
  Handle m = createMutex();
  ASSERT_NE(m, kNullHandle);
  EXPECT_TRUE(lockMutex(m, 0));
  // An unlimited wait on a mutex that this thread already holds returns at once; without recursion
  // it would block forever.
  EXPECT_TRUE(lockMutex(m, kInfinite));
  EXPECT_TRUE(lockMutex(m, 10));
  // Three locks need three unlocks. The extra one after the loop must not upset the count, as the
  // lock and unlock that follow show.
  for (int i = 0; i < 3; ++i) unlockMutex(m);
  unlockMutex(m);  // one unlock too many: ignored
  EXPECT_TRUE(lockMutex(m, 0));
  unlockMutex(m);
  // The mutex is free at this point, so the failure comes from the negative limit alone.
  EXPECT_FALSE(lockMutex(m, -5));
  closeHandle(m);
}

// ---- Gifts within one process: giving to ourselves exercises the inbox. ----

class Gift : public ::testing::Test {
 protected:
  // A process can be given events only after this call. The parent process never makes it, which
  // is why a gift to it is refused in a test below.
  void SetUp() override { ASSERT_TRUE(acceptGivenEvents()); }
  uint32_t self = currentProcessId();
};

TEST_F(Gift, GivenValueNamesTheSameEvent) {
  size_t start = openHandleCount();
  Handle e = createEvent(nullptr);
  Handle g = giveEvent(e, self);
  ASSERT_NE(g, kNullHandle);
  EXPECT_NE(g, e);
  // The gift counts as an open handle as soon as it is given, before its first use: one for e and
  // one for g.
  EXPECT_EQ(openHandleCount(), start + 2);
  EXPECT_TRUE(acceptGivenEvents());  // idempotent
  // Signals are tried in both directions, so the two values must name one event and not a copy of
  // its state.
  EXPECT_TRUE(setEvent(g));
  EXPECT_EQ(waitEvent(e, 0), kWaitSignalled);
  EXPECT_TRUE(setEvent(e));
  EXPECT_EQ(waitEvent(g, 0), kWaitSignalled);
  // The gift keeps the event alive after the giver's handle is gone.
  EXPECT_TRUE(closeHandle(e));
  EXPECT_TRUE(setEvent(g));
  EXPECT_EQ(waitEvent(g, 0), kWaitSignalled);
  EXPECT_TRUE(closeHandle(g));
  EXPECT_FALSE(closeHandle(g));
  EXPECT_FALSE(setEvent(g));
  EXPECT_EQ(openHandleCount(), start);
}

TEST_F(Gift, IsGivenEventOnlyForTheGiverAndLiveGifts) {
  Handle e = createEvent(nullptr), m = createMutex();
  Handle g = giveEvent(e, self);
  ASSERT_NE(g, kNullHandle);
  EXPECT_TRUE(isGivenEvent(g, self));
  // The second argument is the giver's process id. Here the giver is this process, so the
  // neighbouring id and 0 must both fail.
  EXPECT_FALSE(isGivenEvent(g, self + 1));
  EXPECT_FALSE(isGivenEvent(g, 0));
  // Both e and m are live handles of this process but were not given. The last two values differ
  // from g only slightly, so a loose comparison would let them through.
  for (Handle own : {e, m, kNullHandle, Handle{12345}, Handle{0xFFFFFFFF}, Handle{g ^ 0x400},
                     Handle{g + 1}})
    EXPECT_FALSE(isGivenEvent(own, self)) << own;
  // A gift never used here can still be closed, and then it is gone.
  EXPECT_TRUE(closeHandle(g));
  EXPECT_FALSE(isGivenEvent(g, self));
  // The entry's next gift gets another value; the old one stays dead.
  Handle g2 = giveEvent(e, self);
  ASSERT_NE(g2, kNullHandle);
  EXPECT_NE(g2, g);
  EXPECT_FALSE(setEvent(g));
  // After the stale value has failed, the new gift must still work, so the refusal has not harmed
  // the entry they share.
  EXPECT_TRUE(setEvent(g2));
  closeHandle(g2);
  closeHandle(e);
  closeHandle(m);
}

TEST_F(Gift, RefusedForBadTargetsAndNonEvents) {
  Handle e = createEvent(nullptr), m = createMutex();
  EXPECT_EQ(giveEvent(e, 0), kNullHandle);
  EXPECT_EQ(giveEvent(e, 0x7FFFFFF0), kNullHandle);               // no such process
  EXPECT_EQ(giveEvent(e, static_cast<uint32_t>(getppid())), kNullHandle);  // never accepted
  EXPECT_EQ(giveEvent(m, self), kNullHandle);
  closeHandle(e);
  closeHandle(m);
}

TEST_F(Gift, FullInboxRefusesAndRecovers) {
  size_t start = openHandleCount();
  std::vector<Handle> events, gifts;
  // Each round opens an event and a gift of it, so 1024 rounds leave 2048 handles open, all within
  // the handle table.
  for (int i = 0; i < 1024; ++i) {
    events.push_back(createEvent(nullptr));
    gifts.push_back(giveEvent(events.back(), self));
    ASSERT_NE(gifts.back(), kNullHandle) << i;
  }
  Handle extra = createEvent(nullptr);
  // The event extra could still be created, so the handle table has room and the refusal comes
  // from the full inbox.
  EXPECT_EQ(giveEvent(extra, self), kNullHandle);
  // Frees an entry in the middle, which the next gift has to find; an inbox that only ever moved
  // forward would stay full.
  EXPECT_TRUE(closeHandle(gifts[500]));
  gifts[500] = giveEvent(extra, self);
  EXPECT_NE(gifts[500], kNullHandle);
  EXPECT_TRUE(setEvent(gifts[500]));
  // Waiting on extra shows that the reused entry names the new event and not events[500], which
  // was given there before.
  EXPECT_EQ(waitEvent(extra, 0), kWaitSignalled);
  for (Handle h : gifts) EXPECT_TRUE(closeHandle(h));
  for (Handle h : events) EXPECT_TRUE(closeHandle(h));
  closeHandle(extra);
  EXPECT_EQ(openHandleCount(), start);
}

}  // namespace
}  // namespace qiv::port
