// The platform layer over Win32: what the server relies on, as real kernel
// objects behave, and the checks that keep a client's handle values from
// reaching the server's own objects.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"

namespace qiv::port {
namespace {

std::string uniqueName(const char* tag) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(t->test_suite_name()) + "." + t->name() + "." + tag;
}

HANDLE raw(Handle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
Handle value(HANDLE h) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(h)); }

// A value of this process naming `h` anew, as a client's DuplicateHandle
// into the server makes one.
Handle duplicateHere(HANDLE h) {
  HANDLE out = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  return value(out);
}

TEST(Win32Event, AutoResetAndNamedCreateOrOpen) {
  std::string name = uniqueName("ev");
  Handle a = createEvent(name.c_str());
  Handle b = createEvent(name.c_str());
  ASSERT_NE(a, kNullHandle);
  ASSERT_NE(b, kNullHandle);
  EXPECT_NE(a, b);
  EXPECT_EQ(waitEvent(b, 0), kWaitTimeout);  // starts non-signalled
  EXPECT_TRUE(setEvent(a));
  EXPECT_TRUE(setEvent(a));
  EXPECT_EQ(waitEvent(b, 1000), kWaitSignalled);  // one object behind both names
  EXPECT_EQ(waitEvent(a, 0), kWaitTimeout);       // and one wait resets it
  EXPECT_EQ(waitEvent(a, -5), kWaitFailed);
  EXPECT_TRUE(closeHandle(a));
  EXPECT_TRUE(closeHandle(b));
}

TEST(Win32Event, NamesAreRefusedWhenTheyCouldLeaveTheNamespace) {
  const char* bad[] = {"", "Global\\ZTQIVSVR_LOG_REQ", "a\\b", nullptr};
  for (const char* n : bad) {
    if (n == nullptr) break;
    EXPECT_EQ(createEvent(n), kNullHandle) << n;
    EXPECT_EQ(createMapping(n, 16), kNullHandle) << n;
  }
  EXPECT_EQ(createEvent(std::string(151, 'x').c_str()), kNullHandle);
  EXPECT_EQ(createMapping(nullptr, 16), kNullHandle);
}

TEST(Win32Books, EveryCallRefusesValuesOfAnotherKindOrUnknown) {
  Handle ev = createEvent(nullptr);
  Handle mu = createMutex();
  std::string name = uniqueName("map");
  Handle map = createMapping(name.c_str(), 64);
  ASSERT_TRUE(ev && mu && map);
  EXPECT_FALSE(setEvent(mu));
  EXPECT_EQ(waitEvent(mu, 0), kWaitFailed);  // would take the mutex if it were let through
  EXPECT_EQ(waitEvent(map, 0), kWaitFailed);
  EXPECT_FALSE(lockMutex(ev, 0));
  EXPECT_EQ(mapView(ev), nullptr);

  // A kernel handle of this process that the layer did not make is unknown.
  HANDLE foreign = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(setEvent(value(foreign)));
  EXPECT_FALSE(closeHandle(value(foreign)));
  EXPECT_EQ(WaitForSingleObject(foreign, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still open, untouched
  CloseHandle(foreign);

  size_t open = openHandleCount();
  EXPECT_TRUE(closeHandle(ev));
  EXPECT_FALSE(closeHandle(ev));  // closed values are dead
  EXPECT_FALSE(setEvent(ev));
  EXPECT_FALSE(closeHandle(kNullHandle));
  EXPECT_EQ(openHandleCount(), open - 1);
  closeHandle(mu);
  closeHandle(map);
}

TEST(Win32Mapping, SharedContentAndNoGrowthOfAnExistingOne) {
  std::string name = uniqueName("map");
  Handle a = createMapping(name.c_str(), 100);
  Handle b = createMapping(name.c_str(), 40);  // smaller: opens the same one
  ASSERT_NE(a, kNullHandle);
  ASSERT_NE(b, kNullHandle);
  auto* va = static_cast<unsigned char*>(mapView(a));
  auto* vb = static_cast<unsigned char*>(mapView(b));
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(va[99], 0);  // a new mapping is zero
  va[7] = 42;
  EXPECT_EQ(vb[7], 42);
  // Windows keeps a section's size: asking for more than it has is refused,
  // never answered with a view too small for the caller.
  EXPECT_EQ(createMapping(name.c_str(), 1 << 20), kNullHandle);
  EXPECT_TRUE(unmapView(va));
  EXPECT_FALSE(unmapView(va));
  int local = 0;
  EXPECT_FALSE(unmapView(&local));  // only what mapView returned
  EXPECT_TRUE(unmapView(vb));
  closeHandle(a);
  closeHandle(b);
}

struct Holder {
  Handle mutex;
  Handle locked;   // set once the thread holds the mutex
  Handle release;  // the thread unlocks when this is set
  Handle done;
};

void holdMutex(uintptr_t arg) {
  auto* h = reinterpret_cast<Holder*>(arg);
  lockMutex(h->mutex, kInfinite);
  setEvent(h->locked);
  waitEvent(h->release, kInfinite);
  unlockMutex(h->mutex);
  setEvent(h->done);
}

TEST(Win32Mutex, TimedLockAgainstAnotherThreadAndRecursion) {
  Holder h{createMutex(), createEvent(nullptr), createEvent(nullptr), createEvent(nullptr)};
  ASSERT_TRUE(h.mutex && h.locked && h.release && h.done);
  EXPECT_TRUE(lockMutex(h.mutex, 0));
  EXPECT_TRUE(lockMutex(h.mutex, 0));  // recursive for its owner
  unlockMutex(h.mutex);
  unlockMutex(h.mutex);

  ASSERT_TRUE(startThread(holdMutex, reinterpret_cast<uintptr_t>(&h)));
  ASSERT_EQ(waitEvent(h.locked, 10000), kWaitSignalled);
  EXPECT_FALSE(lockMutex(h.mutex, 50));  // held by the other thread
  unlockMutex(h.mutex);                  // not ours: ignored
  setEvent(h.release);
  ASSERT_EQ(waitEvent(h.done, 10000), kWaitSignalled);
  EXPECT_TRUE(lockMutex(h.mutex, 10000));
  unlockMutex(h.mutex);
  for (Handle x : {h.mutex, h.locked, h.release, h.done}) closeHandle(x);
}

struct Waiter {
  Handle event;
  Handle started;
  Handle finished;
  std::atomic<int> result{-1};
};

void waitLong(uintptr_t arg) {
  auto* w = reinterpret_cast<Waiter*>(arg);
  setEvent(w->started);
  w->result = waitEvent(w->event, kInfinite);
  setEvent(w->finished);
}

// A duplicate is the same kernel event under a value of its own; it stays
// valid after the first handle is closed, and the books refuse other kinds.
TEST(Win32Event, ADuplicateIsTheSameEventAndOutlivesTheOriginal) {
  Handle ev = createEvent(nullptr);
  Handle dup = duplicateEvent(ev);
  ASSERT_NE(dup, kNullHandle);
  EXPECT_NE(dup, ev);
  EXPECT_TRUE(setEvent(dup));
  EXPECT_EQ(waitEvent(ev, 0), kWaitSignalled);
  EXPECT_TRUE(closeHandle(ev));
  EXPECT_TRUE(setEvent(dup));
  EXPECT_EQ(waitEvent(dup, 0), kWaitSignalled);
  Handle mutex = createMutex();
  EXPECT_EQ(duplicateEvent(mutex), kNullHandle);
  EXPECT_EQ(duplicateEvent(kNullHandle), kNullHandle);
  closeHandle(mutex);
  EXPECT_TRUE(closeHandle(dup));
}

TEST(Win32Books, ClosingDuringAWaitKeepsTheObjectUntilTheWaitEnds) {
  Waiter w;
  w.event = createEvent(nullptr);
  w.started = createEvent(nullptr);
  w.finished = createEvent(nullptr);
  // A second kernel handle to the same event, outside the books, to end the
  // wait after the booked value is closed.
  HANDLE other = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw(w.event), GetCurrentProcess(), &other, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  size_t open = openHandleCount();
  ASSERT_TRUE(startThread(waitLong, reinterpret_cast<uintptr_t>(&w)));
  ASSERT_EQ(waitEvent(w.started, 10000), kWaitSignalled);
  EXPECT_TRUE(closeHandle(w.event));
  EXPECT_FALSE(setEvent(w.event));  // the value is dead for new calls at once
  EXPECT_EQ(openHandleCount(), open - 1);
  SetEvent(other);
  ASSERT_EQ(waitEvent(w.finished, 10000), kWaitSignalled);
  // A waiter already inside its wait kept the kernel handle open and sees the
  // signal; one that came after the close was refused. Never a hang, never a
  // wait on a handle closed under it.
  EXPECT_TRUE(w.result == kWaitSignalled || w.result == kWaitFailed) << w.result;
  CloseHandle(other);
  closeHandle(w.started);
  closeHandle(w.finished);
}

TEST(Win32Gift, GivenEventIsBookedForItsFirstGiverOnly) {
  constexpr uint32_t kClientA = 1111, kClientB = 2222;
  Handle mine = createEvent(nullptr);
  Handle given = giveEvent(mine, currentProcessId());  // as a client's DuplicateHandle
  ASSERT_NE(given, kNullHandle);
  EXPECT_NE(given, mine);
  EXPECT_FALSE(isGivenEvent(mine, kClientA));    // our own handle: never a gift
  EXPECT_FALSE(isGivenEvent(given, 0));
  EXPECT_TRUE(isGivenEvent(given, kClientA));
  EXPECT_TRUE(isGivenEvent(given, kClientA));    // the same client again
  EXPECT_FALSE(isGivenEvent(given, kClientB));   // attached by another client already
  EXPECT_TRUE(setEvent(given));                  // the server may signal it
  EXPECT_EQ(waitEvent(mine, 1000), kWaitSignalled);
  EXPECT_TRUE(closeHandle(given));               // and close it: the books say A gave it
  EXPECT_FALSE(isGivenEvent(given, kClientA) && setEvent(given) && waitEvent(mine, 0) == kWaitSignalled);
  closeHandle(mine);
}

// The books list the gifts still open; a stop closes them all and refuses new
// ones until the process accepts gifts again.
TEST(Win32Gift, GiftsAreListedAndAStopClosesAndRefusesThem) {
  const uint32_t self = currentProcessId();
  Handle mine = createEvent(nullptr);
  Handle given = giveEvent(mine, self);
  ASSERT_NE(given, kNullHandle);
  size_t before = listGivenEvents(nullptr, 0);
  ASSERT_TRUE(isGivenEvent(given, self));
  GivenEventInfo list[64];
  size_t n = listGivenEvents(list, 64);
  ASSERT_EQ(n, before + 1);
  bool found = false;
  for (size_t i = 0; i < n && i < 64; ++i) {
    if (list[i].value != given) continue;
    found = true;
    EXPECT_EQ(list[i].giverPid, self);
    EXPECT_EQ(list[i].giverStart, processStartTime(self));  // a pid reused later won't match
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(listGivenEvents(list, 0), n);  // the count, whatever fits

  size_t open = openHandleCount();
  stopAcceptingGivenEvents();
  EXPECT_EQ(listGivenEvents(nullptr, 0), 0u);
  EXPECT_EQ(openHandleCount(), open - n);
  EXPECT_FALSE(setEvent(given));  // closed: dead for new calls
  Handle late = giveEvent(mine, self);
  ASSERT_NE(late, kNullHandle);
  EXPECT_FALSE(isGivenEvent(late, self));  // refused while not accepting
  ASSERT_TRUE(acceptGivenEvents());
  EXPECT_TRUE(isGivenEvent(late, self));
  EXPECT_TRUE(closeHandle(late));
  sweepUnheldEvents();  // nothing to sweep on Windows: must not touch what we hold
  EXPECT_TRUE(setEvent(mine));
  EXPECT_TRUE(closeHandle(mine));
}

TEST(Win32Gift, ServerObjectsAndOtherKindsAreRefused) {
  constexpr uint32_t kClient = 3333;
  // Everything the layer made: events, mappings, mutexes, the running mutex.
  std::string name = uniqueName("obj");
  Handle ours[] = {createEvent(nullptr), createEvent(name.c_str()),
                   createMapping((name + ".m").c_str(), 16), createMutex()};
  for (Handle h : ours) {
    ASSERT_NE(h, kNullHandle);
    EXPECT_FALSE(isGivenEvent(h, kClient)) << h;
  }
  // Objects of other kinds, duplicated in as a client would: a mutex, a
  // mapping, a process, a thread. Refused and left open.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr);
  HANDLE others[] = {mutex, section, GetCurrentProcess(), GetCurrentThread()};
  for (HANDLE o : others) {
    Handle v = duplicateHere(o);
    EXPECT_FALSE(isGivenEvent(v, kClient)) << v;
    EXPECT_FALSE(closeHandle(v));
    EXPECT_TRUE(CloseHandle(raw(v)));  // still ours to close
  }
  // Values that name nothing.
  for (Handle v : {Handle{4}, Handle{0x7ffffffc}, Handle{0xfffffffc}}) EXPECT_FALSE(isGivenEvent(v, kClient)) << v;
  CloseHandle(mutex);
  CloseHandle(section);
  for (Handle h : ours) closeHandle(h);
}

TEST(Win32Running, HolderPidIsPublishedAndTheMutexEndsWithItsHolders) {
  std::string name = uniqueName("run");
  uint32_t pid = 99;
  EXPECT_FALSE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, 0u);
  bool already = true;
  Handle first = createRunningMutex(name.c_str(), &already);
  ASSERT_NE(first, kNullHandle);
  EXPECT_FALSE(already);
  EXPECT_TRUE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, currentProcessId());
  Handle second = createRunningMutex(name.c_str(), &already);
  ASSERT_NE(second, kNullHandle);
  EXPECT_TRUE(already);
  EXPECT_FALSE(setEvent(first));  // a running mutex is no event
  closeHandle(second);
  EXPECT_TRUE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, currentProcessId());  // the second did not overwrite the first's record
  closeHandle(first);
  EXPECT_FALSE(runningMutexHeld(name.c_str(), &pid));
  EXPECT_EQ(pid, 0u);
}

TEST(Win32Process, IdentityOfLiveAndAbsentProcesses) {
  uint64_t me = processStartTime(currentProcessId());
  EXPECT_NE(me, 0u);
  EXPECT_EQ(processStartTime(currentProcessId()), me);
  EXPECT_EQ(processStartTime(0), 0u);
  EXPECT_EQ(processStartTime(0xFFFFFFF0u), 0u);
  EXPECT_NE(currentThreadId(), 0u);
  char dir[600];
  executableDir(dir, sizeof dir);
  ASSERT_GT(strlen(dir), 0u);
  EXPECT_EQ(dir[strlen(dir) - 1], '\\');
}

TEST(Win32Library, EntryPointsByNameAndByOrdinal) {
  char err[200] = "";
  void* k = loadLibrary("kernel32.dll", err, sizeof err);
  ASSERT_NE(k, nullptr) << err;
  void* byName = librarySymbol(k, "GetCurrentProcessId");
  EXPECT_NE(byName, nullptr);
  EXPECT_EQ(librarySymbol(k, "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(librarySymbolByOrdinal(k, 0), nullptr);
  unloadLibrary(k);
  char file[600], dir[600];
  executableDir(dir, sizeof dir);
  ASSERT_TRUE(libraryFileOf(reinterpret_cast<const void*>(&uniqueName), file, sizeof file));
  EXPECT_EQ(std::string(file).rfind(dir, 0), 0u) << file;  // this test program itself
  EXPECT_EQ(loadLibrary("no-such-library.dll", err, sizeof err), nullptr);
  EXPECT_NE(err[0], '\0');
}

volatile sig_atomic_t g_stopCalls = 0;
volatile sig_atomic_t g_stopSignal = 0;
void onStop(int sig) {
  g_stopCalls = g_stopCalls + 1;
  g_stopSignal = sig;
}

// The C runtime calls the handler of a raised signal before raise returns,
// and then goes back to the default: each signal is raised once.
TEST(Win32StopSignals, CtrlCCtrlBreakAndTermCallTheHandlerAndIgnoredOnesNothing) {
  EXPECT_FALSE(catchStopSignals(nullptr));
  ASSERT_TRUE(catchStopSignals(onStop));
  int calls = 0;
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(g_stopCalls, ++calls);
    EXPECT_EQ(g_stopSignal, sig);
  }
  ignoreStopSignals();
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) ASSERT_EQ(raise(sig), 0);  // and the process still runs
  EXPECT_EQ(g_stopCalls, calls);
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) signal(sig, SIG_DFL);
}

}  // namespace
}  // namespace qiv::port
