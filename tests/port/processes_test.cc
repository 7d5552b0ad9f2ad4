// Objects shared with other processes: named events and mappings, gifts,
// stale objects of killed processes, and the running mutex.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::kLimitMs;
using test::Peer;
using test::uniqueName;

TEST(Processes, NamedEventSetByAnotherProcess) {
  std::string name = uniqueName("e");
  Handle e = createEvent(name.c_str());
  Peer peer({"signal", name});
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(waitEvent(e, kLimitMs), kWaitSignalled);
  EXPECT_EQ(peer.join(), 0);
  closeHandle(e);
}

TEST(Processes, RequestRoundTripsLoseNoSignal) {
  constexpr int kRounds = 5000;
  std::string req = uniqueName("req"), ack = uniqueName("ack");
  Handle r = createEvent(req.c_str()), a = createEvent(ack.c_str());
  Peer peer({"echo", req, ack, std::to_string(kRounds)});
  int done = 0;
  while (done < kRounds) {
    setEvent(r);
    if (waitEvent(a, kLimitMs) != kWaitSignalled) break;
    ++done;
  }
  EXPECT_EQ(done, kRounds);
  EXPECT_EQ(peer.join(), 0);
  closeHandle(r);
  closeHandle(a);
}

TEST(Processes, MappingSharedWithAnotherProcess) {
  std::string map = uniqueName("m"), ack = uniqueName("ack");
  Handle m = createMapping(map.c_str(), 10000), a = createEvent(ack.c_str());
  auto* v = static_cast<uint8_t*>(mapView(m));
  ASSERT_NE(v, nullptr);
  v[9999] = 0x5A;
  Peer peer({"map", map, ack});
  ASSERT_EQ(waitEvent(a, kLimitMs), kWaitSignalled);
  EXPECT_EQ(v[0], 0xC3);
  EXPECT_EQ(peer.join(), 0);
  unmapView(v);
  closeHandle(m);
  closeHandle(a);
}

TEST(Processes, EventsGivenByAnotherProcess) {
  ASSERT_TRUE(acceptGivenEvents());
  size_t start = openHandleCount();
  std::string map = uniqueName("m"), ready = uniqueName("ready");
  Handle m = createMapping(map.c_str(), 16), r = createEvent(ready.c_str());
  auto* v = static_cast<uint32_t*>(mapView(m));
  Peer peer({"give", map, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
  Handle toChild = v[0], toParent = v[1];
  uint32_t child = static_cast<uint32_t>(peer.pid());
  EXPECT_EQ(openHandleCount(), start + 4);  // our two, and the two gifts
  EXPECT_TRUE(isGivenEvent(toChild, child));
  EXPECT_TRUE(isGivenEvent(toParent, child));
  EXPECT_FALSE(isGivenEvent(toChild, currentProcessId()));
  EXPECT_FALSE(isGivenEvent(m, child));
  EXPECT_FALSE(isGivenEvent(r, child));
  EXPECT_TRUE(setEvent(toChild));
  EXPECT_EQ(waitEvent(toParent, kLimitMs), kWaitSignalled);
  EXPECT_EQ(peer.join(), 0);
  // The giver closed its handles and ended; our gifts still work.
  EXPECT_TRUE(isGivenEvent(toParent, child));
  EXPECT_TRUE(setEvent(toParent));
  EXPECT_EQ(waitEvent(toParent, 0), kWaitSignalled);
  EXPECT_TRUE(closeHandle(toChild));
  EXPECT_TRUE(closeHandle(toParent));
  EXPECT_FALSE(isGivenEvent(toParent, child));
  EXPECT_FALSE(closeHandle(toParent));
  unmapView(v);
  closeHandle(m);
  closeHandle(r);
  EXPECT_EQ(openHandleCount(), start);
}

// A peer leaves a signalled event and a filled mapping. While it lives a new
// create sees its state; once it is killed, a new create starts clean.
TEST(Processes, StaleObjectsOfAKilledProcessAreReset) {
  struct Case {
    bool kill;
    WaitResult event;
    uint8_t content;
  };
  for (Case c : {Case{false, kWaitSignalled, 0xAB}, Case{true, kWaitTimeout, 0}}) {
    SCOPED_TRACE(c.kill ? "killed" : "alive");
    std::string ev = uniqueName(c.kill ? "ek" : "ea"), map = uniqueName(c.kill ? "mk" : "ma");
    std::string ready = uniqueName("ready");
    Handle r = createEvent(ready.c_str());
    Peer peer({"hold", ev, map, ready});
    ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
    if (c.kill) peer.killAndWaitDead();  // a zombie holds its pid, but nothing else
    Handle e = createEvent(ev.c_str()), m = createMapping(map.c_str(), 4096);
    ASSERT_TRUE(e && m);
    auto* v = static_cast<uint8_t*>(mapView(m));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(waitEvent(e, 0), c.event);
    EXPECT_EQ(v[0], c.content);
    EXPECT_EQ(v[4095], c.content);
    unmapView(v);
    closeHandle(e);
    closeHandle(m);
    closeHandle(r);
  }
}

// Unnamed events and inboxes can't be reused by name; the next process sweeps
// those of ended processes away, and leaves those of live ones alone.
TEST(Processes, LeftoversOfEndedProcessesAreSwept) {
  std::string ready1 = uniqueName("ready1"), ready2 = uniqueName("ready2");
  Handle r1 = createEvent(ready1.c_str()), r2 = createEvent(ready2.c_str());
  Peer dead({"leak", ready1}), alive({"leak", ready2});
  ASSERT_EQ(waitEvent(r1, kLimitMs), kWaitSignalled);
  ASSERT_EQ(waitEvent(r2, kLimitMs), kWaitSignalled);
  auto leftovers = [](pid_t pid) {
    std::string ev = test::shmPath("#ev." + std::to_string(pid) + ".");
    std::string box = test::shmPath("#inbox." + std::to_string(pid));
    int n = access(box.c_str(), F_OK) == 0 ? 1 : 0;
    DIR* d = opendir(objectDirectory());  // the event's name goes on with the start time
    while (dirent* e = d ? readdir(d) : nullptr)
      if ((objectDirectory() + std::string(e->d_name)).rfind(ev, 0) == 0) ++n;
    if (d) closedir(d);
    return n;
  };
  EXPECT_EQ(leftovers(dead.pid()), 2);
  dead.killAndWaitDead();
  Peer fresh({"fresh"});
  EXPECT_EQ(fresh.join(), 0);
  EXPECT_EQ(leftovers(dead.pid()), 0);
  EXPECT_EQ(leftovers(alive.pid()), 2);
  closeHandle(r1);
  closeHandle(r2);
}

// The file of the n-th unnamed event that process pid made.
std::string unnamedEventFile(pid_t pid, int n) {
  std::string prefix = "#ev." + std::to_string(pid) + ".", suffix = "." + std::to_string(n);
  std::string found;
  DIR* d = opendir(objectDirectory());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found = test::shmPath(name);
  }
  if (d) closedir(d);
  return found;
}

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// Enters this process in the holder table of an object file, under the
// object's lock, as a giver does for the target of a gift (the table is 252
// entries of {u32 pid, u32 reserved, u64 start} at byte 64 of the header).
bool enterAsHolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  bool entered = false;
  for (int i = 0; p != MAP_FAILED && i < 252 && !entered; ++i) {
    auto* entry = static_cast<uint8_t*>(p) + 64 + 16 * i;
    uint32_t pid;
    memcpy(&pid, entry, 4);
    if (pid != 0) continue;
    uint32_t self = currentProcessId();
    uint64_t start = processStartTime(self);
    memcpy(entry + 8, &start, 8);
    memcpy(entry, &self, 4);
    entered = true;
  }
  if (p != MAP_FAILED) munmap(p, 4096);
  close(fd);  // drops the lock
  return entered;
}

// A giver enters us as a holder of its event before it marks the gift given in
// our inbox. One killed in between leaves a hold that no gift accounts for; it
// would keep the event until we end. Sweeps and the stop drop it, and keep a
// finished gift of a dead giver until we close it.
TEST(Processes, HoldsOfGiftsLeftHalfwayAreDropped) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop accepting gifts" : "sweep");
    ASSERT_TRUE(acceptGivenEvents());
    std::string map = uniqueName("m"), ready = uniqueName("ready");
    Handle m = createMapping(map.c_str(), 16), r = createEvent(ready.c_str());
    auto* v = static_cast<uint32_t*>(mapView(m));
    ASSERT_NE(v, nullptr);
    Peer peer({"givehang", map, ready});
    ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
    Handle gift = v[0];
    std::string given = unnamedEventFile(peer.pid(), 1), half = unnamedEventFile(peer.pid(), 2);
    ASSERT_TRUE(exists(given) && exists(half));
    ASSERT_TRUE(enterAsHolder(half));
    peer.killAndWaitDead();
    if (stop) {
      stopAcceptingGivenEvents();
    } else {
      sweepUnheldEvents();
      EXPECT_TRUE(exists(given));
      EXPECT_TRUE(setEvent(gift));
      EXPECT_EQ(waitEvent(gift, 0), kWaitSignalled);
      sweepUnheldEvents();  // now mapped here, and still a gift
      EXPECT_TRUE(exists(given));
      EXPECT_TRUE(closeHandle(gift));
    }
    EXPECT_FALSE(exists(half));
    EXPECT_FALSE(exists(given));
    unmapView(v);
    closeHandle(m);
    closeHandle(r);
  }
  EXPECT_TRUE(acceptGivenEvents());
}

// A maker holds an object's lock for the whole making; a file we can lock
// without a finished header is one whose maker died while making it.
TEST(Processes, ObjectsWhoseMakerDiedWhileMakingThemAreSwept) {
  Handle dir = createEvent(uniqueName("dir").c_str());  // makes the object directory
  ASSERT_NE(dir, kNullHandle);
  for (off_t size : {0, 100, 4096}) {
    SCOPED_TRACE(size);
    std::string path = test::shmPath("#ev.unfinished." + std::to_string(size));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    sweepUnheldEvents();
    EXPECT_FALSE(exists(path));
  }
  closeHandle(dir);
}

TEST(Processes, RunningMutexFollowsItsHolders) {
  std::string name = uniqueName("run"), ready = uniqueName("ready");
  uint32_t pid = 1;
  EXPECT_FALSE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, 0u);

  Handle r = createEvent(ready.c_str());
  Peer peer({"run", name, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
  EXPECT_TRUE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, static_cast<uint32_t>(peer.pid()));

  bool already = false;
  Handle mine = createRunningMutex(name.c_str(), &already);
  ASSERT_NE(mine, kNullHandle);
  EXPECT_TRUE(already);

  peer.killAndWaitDead();
  EXPECT_TRUE(runningMutexHeld(name.c_str(), &pid));  // we still hold it
  EXPECT_EQ(pid, 0u);  // the file names the dead peer: unknown
  EXPECT_TRUE(closeHandle(mine));
  EXPECT_FALSE(runningMutexHeld(name.c_str(), &pid));

  // Alone: not held before, held by us while the handle is open.
  mine = createRunningMutex(name.c_str(), &already);
  EXPECT_FALSE(already);
  EXPECT_TRUE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, currentProcessId());
  EXPECT_TRUE(runningMutexHeld(name.c_str(), nullptr));
  closeHandle(mine);
  EXPECT_FALSE(runningMutexHeld(name.c_str(), nullptr));
  closeHandle(r);
}

TEST(Processes, RunningMutexOfAKilledHolderIsReleased) {
  std::string name = uniqueName("run"), ready = uniqueName("ready");
  Handle r = createEvent(ready.c_str());
  Peer peer({"run", name, ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
  ASSERT_TRUE(runningMutexHeld(name.c_str(), nullptr));
  peer.killAndWaitDead();
  EXPECT_FALSE(runningMutexHeld(name.c_str(), nullptr));
  bool already = true;
  Handle mine = createRunningMutex(name.c_str(), &already);
  EXPECT_FALSE(already);
  closeHandle(mine);
  closeHandle(r);
}

TEST(Processes, StartTimeIsZeroOnceAProcessHasEnded) {
  std::string ready = uniqueName("ready");
  Handle r = createEvent(ready.c_str());
  Peer peer({"run", uniqueName("run"), ready});
  ASSERT_EQ(waitEvent(r, kLimitMs), kWaitSignalled);
  uint32_t pid = static_cast<uint32_t>(peer.pid());
  EXPECT_NE(processStartTime(pid), 0u);
  peer.killAndWaitDead();
  EXPECT_EQ(processStartTime(pid), 0u);  // a zombie does not run
  peer.join();
  EXPECT_EQ(processStartTime(pid), 0u);
  closeHandle(r);
}

}  // namespace
}  // namespace qiv::port
