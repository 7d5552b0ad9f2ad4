// Events, mutexes and the handle table between threads of one process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::kLimitMs;

// Covers both an endless and a timed wait. The `entered` event shows only that the thread is
// running, so the set may land just before the wait begins; the test passes either way, because an
// event stays signalled until a wait takes it.
TEST(EventThreads, SetWakesABlockedWaiter) {
  for (int limit : {kInfinite, kLimitMs}) {
    Handle e = createEvent(nullptr), entered = createEvent(nullptr);
    WaitResult got = kWaitFailed;
    std::thread t([&] {
      setEvent(entered);
      got = waitEvent(e, limit);
    });
    ASSERT_EQ(waitEvent(entered, kLimitMs), kWaitSignalled);
    setEvent(e);
    // The join comes before `got` is read, because `got` is a plain variable written by the other
    // thread.
    t.join();
    EXPECT_EQ(got, kWaitSignalled) << limit;
    EXPECT_EQ(waitEvent(e, 0), kWaitTimeout);  // the waiter took the signal
    closeHandle(e);
    closeHandle(entered);
  }
}

TEST(EventThreads, EachSetReleasesOneWaiter) {
  constexpr int kWaiters = 4;
  Handle e = createEvent(nullptr), woke = createEvent(nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i)
    ts.emplace_back([&] {
      if (waitEvent(e, kLimitMs) == kWaitSignalled) released.fetch_add(1);
      setEvent(woke);
    });
  for (int i = 1; i <= kWaiters; ++i) {
    // An event holds at most one signal, so two sets in a row could merge into one. Waiting for
    // `woke` before the next set keeps the rounds apart.
    setEvent(e);
    ASSERT_EQ(waitEvent(woke, kLimitMs), kWaitSignalled);
    // A waiter counts itself before it sets `woke`, so the count is at least i here; an exact
    // match shows that no second waiter got through on the same set.
    EXPECT_EQ(released.load(), i);
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  closeHandle(e);
  closeHandle(woke);
}

TEST(EventThreads, PingPongLosesNoSignal) {
  constexpr int kRounds = 20000;
  Handle req = createEvent(nullptr), ack = createEvent(nullptr);
  std::atomic<int> served{0};
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Leaving on a timeout keeps a lost signal from hanging the test: the client's own wait then
      // runs out too, and both loops end.
      if (waitEvent(req, kLimitMs) != kWaitSignalled) return;
      served.fetch_add(1);
      setEvent(ack);
    }
  });
  int done = 0;
  while (done < kRounds) {
    setEvent(req);
    if (waitEvent(ack, kLimitMs) != kWaitSignalled) break;
    ++done;
  }
  server.join();
  EXPECT_EQ(done, kRounds);
  EXPECT_EQ(served.load(), kRounds);
  closeHandle(req);
  closeHandle(ack);
}

TEST(EventThreads, TimedWaitersAndSettersAgree) {
  // Waiters with short limits race the setter; every signal is taken once.
  constexpr int kSignals = 5000;
  Handle e = createEvent(nullptr), done = createEvent(nullptr);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      // The short limit brings each waiter back to look at `stop`. `fetch_add` returns the old
      // count, so the sum equals kSignals for just one waiter, the one that moves the count from
      // 4999 to 5000, and `done` is set once.
      while (!stop.load())
        if (waitEvent(e, 1) == kWaitSignalled && taken.fetch_add(1) + 1 == kSignals) setEvent(done);
    });
  uint64_t deadline = monotonicMs() + kLimitMs;
  for (int i = 0; i < kSignals; ++i) {
    // The next set must wait until this signal is taken, or the two would merge and the total fall
    // short. For i = 0 the loop below spins until `taken` is 1. The deadline is shared by all
    // rounds.
    setEvent(e);
    while (taken.load() <= i && monotonicMs() < deadline) std::this_thread::yield();
  }
  EXPECT_EQ(waitEvent(done, kLimitMs), kWaitSignalled);
  stop.store(true);
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(taken.load(), kSignals);
  closeHandle(e);
  closeHandle(done);
}

TEST(EventThreads, CloseWhileAnotherThreadSignals) {
  Handle e = createEvent(nullptr);
  std::atomic<long> sets{0};
  std::thread t([&] {
    while (setEvent(e)) sets.fetch_add(1);
  });
  // Taking one signal first proves that the setter is already running, so the close really falls
  // among its sets.
  ASSERT_EQ(waitEvent(e, kLimitMs), kWaitSignalled);
  EXPECT_TRUE(closeHandle(e));
  t.join();  // setEvent fails from the close on, without touching freed memory
  EXPECT_GT(sets.load(), 0);
  EXPECT_FALSE(setEvent(e));
}

// The event's waiter count, read from its shared header (docs/platform.md).
uint32_t waitersOf(const std::string& name) {
  int fd = open(test::shmPath(name).c_str(), O_RDONLY);
  void* p = fd >= 0 ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  // Stays 0 when the file can't be opened or mapped, which a polling caller sees as no waiter yet.
  uint32_t n = 0;
  if (p != MAP_FAILED) {
    n = static_cast<std::atomic<uint32_t>*>(p)[9].load();  // byte 36
    munmap(p, 4096);
  }
  if (fd >= 0) close(fd);
  return n;
}

// A wait keeps its event across a close of the handle it waits on, and it
// removes the event when it returns; a process that ends on purpose waits for
// that first.
TEST(EventThreads, WaitKeepsItsEventAcrossACloseAndRemovesItWhenItReturns) {
  std::string name = test::uniqueName("e");
  // Two handles to one object: `named` is closed under the waiter, and `other` remains to wake it
  // with.
  Handle named = createEvent(name.c_str()), other = createEvent(name.c_str());
  WaitResult got = kWaitFailed;
  std::thread t([&] { got = waitEvent(named, kLimitMs); });
  // Polls the shared count so that the close comes only after the wait has registered; an earlier
  // close could leave the thread waiting on a dead handle.
  uint64_t deadline = monotonicMs() + kLimitMs;
  while (waitersOf(name) == 0 && monotonicMs() < deadline) std::this_thread::yield();
  ASSERT_EQ(waitersOf(name), 1u);
  EXPECT_TRUE(closeHandle(named));  // the waiter still holds the object
  EXPECT_FALSE(setEvent(named));
  EXPECT_FALSE(waitClosedObjectsGone(0));
  EXPECT_TRUE(setEvent(other));
  EXPECT_TRUE(closeHandle(other));
  // Called before the join on purpose, so that this call alone has to cover the waiter's removal
  // of the file.
  EXPECT_TRUE(waitClosedObjectsGone(kLimitMs));
  EXPECT_NE(access(test::shmPath(name).c_str(), F_OK), 0) << "the event's file is still there";
  t.join();
  EXPECT_EQ(got, kWaitSignalled);
}

TEST(HandleThreads, ConcurrentCreateUseAndClose) {
  size_t start = openHandleCount();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        Handle m = createMutex(), e = createEvent(nullptr);
        if (!lockMutex(m, 0) || !setEvent(e) || waitEvent(e, 0) != kWaitSignalled) failures++;
        unlockMutex(m);
        // The second close of `e` must fail even while other threads are creating handles, so a
        // value just closed must not already stand for one of theirs.
        if (!closeHandle(m) || !closeHandle(e) || closeHandle(e)) failures++;
      }
    });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(openHandleCount(), start);
}

TEST(MutexThreads, TimesOutWhileHeldElsewhereAndExcludes) {
  Handle m = createMutex(), held = createEvent(nullptr), release = createEvent(nullptr);
  std::thread owner([&] {
    lockMutex(m, kInfinite);
    setEvent(held);
    waitEvent(release, kLimitMs);
    unlockMutex(m);
  });
  ASSERT_EQ(waitEvent(held, kLimitMs), kWaitSignalled);
  EXPECT_FALSE(lockMutex(m, 0));
  uint64_t t0 = monotonicMs();
  EXPECT_FALSE(lockMutex(m, 30));
  EXPECT_GE(monotonicMs() - t0, 30u);
  unlockMutex(m);  // not ours: ignored
  EXPECT_FALSE(lockMutex(m, 0));
  setEvent(release);
  // Needs a real limit: `release` only wakes the owner, which may not have unlocked yet.
  EXPECT_TRUE(lockMutex(m, kLimitMs));
  unlockMutex(m);
  owner.join();

  // Exclusion: counting without atomics under the mutex loses nothing.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        lockMutex(m, kInfinite);
        ++counter;
        unlockMutex(m);
      }
    });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(counter, 20000);
  for (Handle h : {m, held, release}) closeHandle(h);
}

// Lives on the test's stack and is shared with the detached thread. `tid` is written before `done`
// is set, so it may be read only after waiting for `done`.
struct ThreadProbe {
  Handle done;
  uint32_t tid;
};

TEST(Threads, StartThreadRunsDetachedWithItsArgument) {
  ThreadProbe probe{createEvent(nullptr), 0};
  ASSERT_TRUE(startThread(
      [](uintptr_t arg) {
        auto* p = reinterpret_cast<ThreadProbe*>(arg);
        p->tid = currentThreadId();
        setEvent(p->done);
      },
      reinterpret_cast<uintptr_t>(&probe)));
  ASSERT_EQ(waitEvent(probe.done, kLimitMs), kWaitSignalled);
  EXPECT_NE(probe.tid, 0u);
  EXPECT_NE(probe.tid, currentThreadId());
  EXPECT_FALSE(startThread(nullptr, 0));
  closeHandle(probe.done);
}

}  // namespace
}  // namespace qiv::port
