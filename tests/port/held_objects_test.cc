// Objects whose set-up lock another process keeps: a stray that locked an
// object's file, or a process stopped inside its create-or-open. Only a call
// that needs that very object waits, and each of those for a bounded time; a
// sweep passes the object by; a close returns and finishes once the lock is
// let go. Whatever would wait for good runs on a thread of its own here, so
// that a layer that waits shows as a failure, not as a test that hangs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::kLimitMs;
using test::Peer;
using test::shmPath;
using test::uniqueName;

bool exists(const std::string& name) { return access(shmPath(name).c_str(), F_OK) == 0; }

// Whether process `pid` is stopped (SIGSTOP), looked at until timeoutMs.
bool stoppedWithin(pid_t pid, int timeoutMs) {
  const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  for (;;) {
    char buf[512] = "";
    if (FILE* f = std::fopen(path, "r")) {
      buf[std::fread(buf, 1, sizeof buf - 1, f)] = '\0';
      std::fclose(f);
    }
    const char* p = std::strrchr(buf, ')');
    if (p != nullptr && p[1] == ' ' && p[2] == 'T') return true;
    if (monotonicMs() >= deadline) return false;
    usleep(2000);  // a stop has no event to wait on
  }
}

// Runs `fn` on a thread of its own; done() says whether it returned in time.
class OnItsOwnThread {
 public:
  explicit OnItsOwnThread(std::function<void()> fn) : ended_(createEvent(nullptr)) {
    thread_ = std::thread([this, fn] {
      fn();
      setEvent(ended_);
    });
  }
  ~OnItsOwnThread() {
    if (thread_.joinable()) thread_.join();
    closeHandle(ended_);
  }
  bool done(int timeoutMs) { return waitEvent(ended_, timeoutMs) == kWaitSignalled; }
  void join() { thread_.join(); }

 private:
  Handle ended_;
  std::thread thread_;
};

// A sweep tries each lock once: the object somebody holds stays for a later
// sweep, and the leftovers beside it go now.
TEST(HeldObjects, ASweepPassesByAnObjectItCannotLockAtOnce) {
  const std::string prefix = uniqueName("sw."), held = prefix + "held", left = prefix + "left";
  const std::string ready = uniqueName("ready");
  Handle r = createEvent(ready.c_str());
  int fd = open(shmPath(left).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);  // made by nobody: a leftover
  ASSERT_GE(fd, 0);
  close(fd);
  Peer stray({"flock", held, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);

  OnItsOwnThread sweep([&] { sweepUnheldObjects(prefix.c_str()); });
  const bool passed = sweep.done(kLimitMs);
  EXPECT_TRUE(passed) << "the sweep waited for the held object";
  if (!passed) stray.killAndWaitDead();
  sweep.join();
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(exists(held));

  stray.killAndWaitDead();  // let go: the next sweep takes it too
  sweepUnheldObjects(prefix.c_str());
  EXPECT_FALSE(exists(held));
  closeHandle(r);
}

// A close returns although another process holds the object's lock; our
// part of the close (our holder entry, and the object with it, as nobody else
// holds it) is done by a later call once the lock is let go.
TEST(HeldObjects, ACloseOfAHeldObjectReturnsAndFinishesOnceLetGo) {
  const std::string name = uniqueName("e"), other = uniqueName("other"), ready = uniqueName("ready");
  Handle r = createEvent(ready.c_str());
  Handle e = createEvent(name.c_str());
  ASSERT_NE(e, kNullHandle);
  Peer stray({"flock", name, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);

  OnItsOwnThread close([&] { EXPECT_TRUE(closeHandle(e)); });
  const bool returned = close.done(kLimitMs);
  EXPECT_TRUE(returned) << "the close waited for the held lock";
  if (!returned) stray.killAndWaitDead();
  close.join();
  EXPECT_TRUE(exists(name));  // our holder entry is still in it

  stray.killAndWaitDead();
  const uint64_t deadline = monotonicMs() + kLimitMs;
  while (exists(name) && monotonicMs() < deadline) {
    Handle x = createEvent(other.c_str());  // any later set-up or close tries again
    closeHandle(x);
    usleep(5000);
  }
  EXPECT_FALSE(exists(name));
  closeHandle(r);
}

// A process stopped inside its create-or-open keeps that object's lock: a
// create-or-open of that object here gives up after its limit, and meanwhile
// every other object is made and closed, and a sweep passes, at once. The
// stopped process, continued, finishes its own create-or-open.
TEST(HeldObjects, AProcessStoppedInsideItsCreateOrOpenHoldsUpThatObjectOnly) {
  const std::string name = uniqueName("stuck"), ready = uniqueName("ready");
  Handle r = createEvent(ready.c_str());
  Peer stopped({"stopinside", name, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
  ASSERT_TRUE(stoppedWithin(stopped.pid(), kLimitMs));

  std::atomic<Handle> got{1};
  std::atomic<uint64_t> waitedMs{0};
  OnItsOwnThread same([&] {
    const uint64_t t0 = monotonicMs();
    got = createEvent(name.c_str());
    waitedMs = monotonicMs() - t0;
  });
  OnItsOwnThread others([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string n = uniqueName(("other" + std::to_string(i)).c_str());
      Handle e = createEvent(n.c_str()), map = createMapping((n + ".map").c_str(), 64);
      Handle twin = duplicateEvent(e);
      EXPECT_NE(e, kNullHandle);
      EXPECT_NE(map, kNullHandle);
      EXPECT_NE(twin, kNullHandle);
      for (Handle h : {twin, map, e}) closeHandle(h);
    }
    sweepUnheldObjects(name.c_str());
  });
  const bool othersWent = others.done(kLimitMs);
  EXPECT_TRUE(othersWent) << "other objects waited for the stopped process";
  const bool sameGaveUp = same.done(kLimitMs);
  EXPECT_TRUE(sameGaveUp) << "the held object's create-or-open waited for good";
  if (!othersWent || !sameGaveUp) stopped.killAndWaitDead();
  others.join();
  same.join();
  EXPECT_EQ(got.load(), kNullHandle);
  EXPECT_GE(waitedMs.load(), 1500u);  // it did wait, a while, for the set-up to end

  kill(stopped.pid(), SIGCONT);
  EXPECT_EQ(stopped.join(), 0);  // its own create-or-open went on where it stopped
  Handle e = createEvent(name.c_str());
  EXPECT_NE(e, kNullHandle);
  closeHandle(e);
  closeHandle(r);
}

}  // namespace
}  // namespace qiv::port
