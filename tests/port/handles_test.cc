// The handle table, object names and their files, and the process helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::lockPath;
using test::shmPath;
using test::uniqueName;

// Handles are compared here as two parts: the low 12 bits, which the loop treats as the slot, and
// the bits above, which must differ between two uses of one slot.
TEST(HandleTable, ClosedValueIsRejectedEvenAfterItsSlotIsReused) {
  // Counts are checked against this baseline rather than zero, so handles already open in the
  // process do not matter.
  size_t start = openHandleCount();
  Handle a = createEvent(nullptr);
  ASSERT_NE(a, kNullHandle);
  EXPECT_EQ(openHandleCount(), start + 1);
  EXPECT_TRUE(closeHandle(a));
  EXPECT_FALSE(closeHandle(a));
  EXPECT_FALSE(setEvent(a));
  EXPECT_EQ(waitEvent(a, 0), kWaitFailed);
  // Create until the freed slot is in use again: the old value must still fail.
  std::vector<Handle> made;
  // The mutexes stay open, so each new one has to take another slot until the freed one comes
  // round. Twelve bits give 4096 slot values, so 5000 rounds are enough to see each of them; a
  // table that fills up first stops the test at the null check.
  for (int i = 0; i < 5000; ++i) {
    Handle m = createMutex();
    ASSERT_NE(m, kNullHandle);
    made.push_back(m);
    if ((m & 0xFFF) == (a & 0xFFF)) break;
  }
  ASSERT_EQ(made.back() & 0xFFF, a & 0xFFF) << "the slot was never reused";
  EXPECT_NE(made.back(), a);
  // The slot now holds a live mutex. If only the slot were compared, this call would close that
  // mutex, and the lock on the next line would even find the right type, so the refusal can come
  // only from the rest of the value.
  EXPECT_FALSE(closeHandle(a));
  EXPECT_FALSE(lockMutex(a, 0));
  for (Handle m : made) EXPECT_TRUE(closeHandle(m));
  EXPECT_EQ(openHandleCount(), start);
}

TEST(HandleTable, ForeignValuesAndWrongTypesAreRejected) {
  Handle ev = createEvent(nullptr), mu = createMutex();
  Handle map = createMapping(uniqueName("m").c_str(), 64);
  ASSERT_TRUE(ev && mu && map);
  // The list mixes values that were never issued with near misses. Flipping 0x1000 changes the bit
  // just above the 12-bit slot, so that value points at the slot of the live event ev but is not
  // its handle. The mutex and the mapping are live handles of the wrong type.
  for (Handle bogus : {kNullHandle, Handle{0xFFFFFFFF}, Handle{12345}, Handle{0x80000001},
                       Handle{ev ^ 0x1000}, mu, map}) {
    SCOPED_TRACE(bogus);
    EXPECT_FALSE(setEvent(bogus));
    EXPECT_EQ(waitEvent(bogus, 0), kWaitFailed);
    EXPECT_EQ(giveEvent(bogus, currentProcessId()), kNullHandle);
  }
  for (Handle bogus : {kNullHandle, Handle{12345}, ev, map}) {
    EXPECT_FALSE(lockMutex(bogus, 0));
    unlockMutex(bogus);  // no effect, no crash
  }
  for (Handle bogus : {kNullHandle, Handle{12345}, ev, mu}) EXPECT_EQ(mapView(bogus), nullptr);
  // The live handles are left out of this list because closeHandle takes handles of all three
  // types, as the calls after the loop show.
  for (Handle bogus : {kNullHandle, Handle{0xFFFFFFFF}, Handle{12345}, Handle{0x80000001}})
    EXPECT_FALSE(closeHandle(bogus));
  EXPECT_TRUE(closeHandle(ev));
  EXPECT_TRUE(closeHandle(mu));
  EXPECT_TRUE(closeHandle(map));
}

TEST(HandleTable, FullTableRefusesAndRecovers) {
  size_t start = openHandleCount();
  std::vector<Handle> made;
  // Fills the table until creation is refused. The limit of 100000 ends the test if no refusal
  // ever comes.
  for (;;) {
    Handle m = createMutex();
    if (m == kNullHandle) break;
    made.push_back(m);
    ASSERT_LT(made.size(), 100000u);
  }
  // This is a lower bound, not the exact capacity, since handles open before the test take up
  // slots too.
  EXPECT_GE(made.size(), 4000u);
  // The table was filled with mutexes, yet an event is refused as well: the types share one table.
  EXPECT_EQ(createEvent(nullptr), kNullHandle);
  EXPECT_TRUE(closeHandle(made.back()));
  made.pop_back();
  // One closed handle must make room for exactly this one new handle, so a refusal leaves no
  // lasting damage.
  Handle again = createMutex();
  EXPECT_NE(again, kNullHandle);
  made.push_back(again);
  for (Handle m : made) EXPECT_TRUE(closeHandle(m));
  EXPECT_EQ(openHandleCount(), start);
}

TEST(Names, InvalidNamesAreRefused) {
  // One character over the limit: 150 characters, tried at the end of the test, are still
  // accepted.
  std::string tooLong(151, 'n');
  for (const char* bad : {"", "a/b", "../escape", "/lead", "#reserved", tooLong.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(createEvent(bad), kNullHandle);
    EXPECT_EQ(createMapping(bad, 16), kNullHandle);
    bool held = true;
    EXPECT_EQ(createRunningMutex(bad, &held), kNullHandle);
    EXPECT_FALSE(runningMutexHeld(bad, nullptr));
  }
  // A null name is refused only where a name is required. For createEvent it is valid and yields
  // an unnamed event, which is why that call is not repeated here.
  EXPECT_EQ(createMapping(nullptr, 16), kNullHandle);
  EXPECT_EQ(createRunningMutex(nullptr, nullptr), kNullHandle);
  std::string longest(150, 'n');
  Handle ok = createEvent(longest.c_str());
  EXPECT_NE(ok, kNullHandle);
  closeHandle(ok);
}

TEST(Names, TheTestNamespaceIsAnOwnerOnlyDirectory) {
  std::string dir = objectDirectory();
  // QIV_NAMESPACE must be set before this test runs, because the result of getenv is joined to a
  // string without a null check.
  EXPECT_NE(dir.find(std::string("/") + getenv("QIV_NAMESPACE") + "/"), std::string::npos) << dir;
  ASSERT_EQ(dir.back(), '/');
  // The buffer starts out non-empty, so the check for "" below proves that a successful call
  // clears it.
  char why[1024] = "x";
  ASSERT_TRUE(checkObjectDirectory(why, sizeof why)) << why;
  EXPECT_STREQ(why, "");
  // Checks the namespace directory and its parent. The search starts at size - 2 to step over the
  // trailing slash: for "/a/b/" it starts at index 3, finds the slash at 2 and yields "/a".
  for (std::string d : {dir, dir.substr(0, dir.rfind('/', dir.size() - 2))}) {
    struct stat st;
    // lstat does not follow links, so a link to a proper directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    EXPECT_EQ(st.st_uid, geteuid()) << d;
  }
}

TEST(Names, ObjectsAreOwnerOnly) {
  std::string ev = uniqueName("e"), map = uniqueName("m"), run = uniqueName("r");
  Handle e = createEvent(ev.c_str()), m = createMapping(map.c_str(), 100);
  Handle r = createRunningMutex(run.c_str(), nullptr);
  ASSERT_TRUE(e && m && r);
  // The handles must still be open here, because the file of an event goes away with its last
  // handle. Events and mappings have their files at shmPath, running mutexes at lockPath.
  for (const std::string& path : {shmPath(ev), shmPath(map), lockPath(run)}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
  }
  closeHandle(e);
  closeHandle(m);
  closeHandle(r);
}

TEST(Names, OurObjectWithWiderModeIsTightened) {
  std::string ev = uniqueName("e");
  std::string path = shmPath(ev);
  ASSERT_TRUE(checkObjectDirectory(nullptr, 0));  // makes the directory
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // fchmod sets the mode exactly, whereas a mode passed to open would be cut by the umask and
  // might never be 0666.
  fchmod(fd, 0666);
  close(fd);
  // The file already exists and is empty, but it belongs to us, so createEvent takes it over and
  // narrows its mode instead of refusing it.
  Handle e = createEvent(ev.c_str());
  ASSERT_NE(e, kNullHandle);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  closeHandle(e);
}

TEST(Names, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  std::string ev = uniqueName("e"), map = uniqueName("m"), run = uniqueName("r");
  ASSERT_TRUE(checkObjectDirectory(nullptr, 0));  // makes the directory
  // Plants a file under each name before the library sees it, then gives it away. The names are
  // valid and the directory is ours, so the owner is what remains to cause the refusals below.
  for (const std::string& path : {shmPath(ev), shmPath(map), lockPath(run)}) {
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 4321, 4321), 0);
    close(fd);
  }
  EXPECT_EQ(createEvent(ev.c_str()), kNullHandle);
  EXPECT_EQ(createMapping(map.c_str(), 16), kNullHandle);
  EXPECT_EQ(createRunningMutex(run.c_str(), nullptr), kNullHandle);
  // A foreign lock file must not make a running mutex look held.
  EXPECT_FALSE(runningMutexHeld(run.c_str(), nullptr));
}

TEST(Names, EventAndMappingDoNotShareAName) {
  std::string name = uniqueName("x");
  Handle e = createEvent(name.c_str());
  ASSERT_NE(e, kNullHandle);
  EXPECT_EQ(createMapping(name.c_str(), 16), kNullHandle);
  // Closing the only handle frees the name, so the same name can be tried in the opposite order,
  // mapping first.
  closeHandle(e);
  Handle m = createMapping(name.c_str(), 16);
  ASSERT_NE(m, kNullHandle);
  EXPECT_EQ(createEvent(name.c_str()), kNullHandle);
  closeHandle(m);
}

TEST(Names, LastCloseRemovesTheObject) {
  std::string name = uniqueName("e");
  // Two handles in one process count as two holders, so closing the first must leave the file in
  // place.
  Handle a = createEvent(name.c_str()), b = createEvent(name.c_str());
  ASSERT_TRUE(a && b);
  closeHandle(a);
  EXPECT_EQ(access(shmPath(name).c_str(), F_OK), 0);
  closeHandle(b);
  EXPECT_NE(access(shmPath(name).c_str(), F_OK), 0);
}

TEST(Names, HolderTableFullRefusesOneMore) {
  // Every open handle is one holder entry of the object; 252 fit.
  std::string name = uniqueName("e");
  std::vector<Handle> hs;
  for (int i = 0; i < 252; ++i) {
    hs.push_back(createEvent(name.c_str()));
    ASSERT_NE(hs.back(), kNullHandle) << i;
  }
  EXPECT_EQ(createEvent(name.c_str()), kNullHandle);
  EXPECT_TRUE(setEvent(hs[0]));  // the object itself is unharmed
  // The first and last handles still reach the same event, so the refused create has not disturbed
  // the holders already entered.
  EXPECT_EQ(waitEvent(hs[251], 0), kWaitSignalled);
  closeHandle(hs.back());
  hs.back() = createEvent(name.c_str());
  EXPECT_NE(hs.back(), kNullHandle);
  for (Handle h : hs) closeHandle(h);
}

TEST(Process, IdentityAndClocks) {
  EXPECT_EQ(currentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(currentThreadId(), 0u);
  EXPECT_EQ(currentThreadId(), currentThreadId());
  uint64_t start = processStartTime(currentProcessId());
  EXPECT_NE(start, 0u);
  EXPECT_EQ(processStartTime(currentProcessId()), start);
  EXPECT_EQ(processStartTime(0), 0u);
  // 0x7FFFFFF0 is 2147483632, far above the highest process id Linux hands out, so no process can
  // have it. A start time of 0 means that there is no such process.
  EXPECT_EQ(processStartTime(0x7FFFFFF0), 0u);
  uint64_t t0 = monotonicMs();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_GE(monotonicMs(), t0);
}

}  // namespace
}  // namespace qiv::port
