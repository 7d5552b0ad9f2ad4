// The platform layer: the few kernel services the server and its clients need,
// reached through handle values the way a Win32 program reaches kernel objects.
//
// Every object (event, mapping, mutex) lives behind a Handle in a per-process
// table. 0 is never a valid handle. Named objects are created-or-opened, never
// opened only (namedMappingHeldBy only looks), and live in a directory that
// only their user can write, with owner-only permissions (on Windows: in the
// user's session namespace).
//
// No call waits for another process while it holds a lock that other threads
// of this process need. On Linux another process may keep an object's set-up
// lock (stopped by a debugger or a signal inside its create-or-open, or a
// stray that locked the file): a create-or-open of that object then fails
// after 2 s, a close returns after at most 0.1 s and finishes later, and a
// sweep passes the object by until the next sweep; nothing else waits.
//
// Nothing here throws. Failures come back as 0 handles, false or kWaitFailed.
// One implementation per platform: Linux in the port_linux_*.cc files (with
// their private port_linux_internal.h) and library_linux.cc, Windows in
// port_win32.cc. On Windows a Handle is the Win32 handle value itself; the
// layer books the handles it made and refuses any other value (docs/platform.md
// tells where the two platforms differ).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "port/thread_annotations.h"

namespace qiv::port {

using Handle = uint32_t;
constexpr Handle kNullHandle = 0;
constexpr int kInfinite = -1;

enum WaitResult { kWaitSignalled = 0, kWaitTimeout = 1, kWaitFailed = 2 };

// ---- Events: auto-reset, initially non-signalled. ------------------------
// name == nullptr makes an unnamed event (it can still be given to another
// process with giveEvent). A named event is created or, when it exists already,
// opened; a stale event whose every holder has died is reset first.
Handle createEvent(const char* name);
bool setEvent(Handle event);
// timeoutMs: kInfinite or >= 0. An auto-reset event releases one waiter and
// returns to non-signalled.
WaitResult waitEvent(Handle event, int timeoutMs);
// The same with a time limit in nanoseconds (< 0: no limit), for waits that
// end at a moment of port::monotonicNs(). Windows waits in whole
// milliseconds, rounded up.
WaitResult waitEventNs(Handle event, int64_t timeoutNs);

// A second handle to the same event (one this process made or opened; not a
// gift it was given), with a value of its own: it stays usable whatever is
// done with the first one. For a part of the process that must be sure, much
// later, that a value still names the event it was handed (Windows reuses a
// closed handle's value; the client library keeps one per event it gave, to
// give the event again to a server that came back). 0 on failure.
Handle duplicateEvent(Handle event);

// ---- Giving an event to another process. ---------------------------------
// The counterpart of duplicating a handle into another process: makes `event`
// usable by process `targetPid` and returns the handle value that names it
// there (0 on failure). The target must be running and must have called
// acceptGivenEvents(). The value is meaningful only in the target process.
Handle giveEvent(Handle event, uint32_t targetPid);
// Prepares this process to receive events from others. Idempotent.
bool acceptGivenEvents();
// True when `value` names an event that process `giverPid` gave to this
// process and that is still open here. Never true for the handles this layer
// made or opened, so a peer can't make us signal or close one of ours.
// Windows does not record who duplicated a handle: there the first check of
// an event value not booked here books it as given by giverPid, and a later
// check by any other pid is false until the value is closed.
bool isGivenEvent(Handle value, uint32_t giverPid);
// One event given to this process and not yet closed here.
struct GivenEventInfo {
  Handle value;        // the value the giver was handed
  uint32_t giverPid;
  uint64_t giverStart;  // the giver's start time (processStartTime) when it gave
};
// Copies up to `max` of the events given to this process that are still open
// here; returns how many there are (which may be more than max).
size_t listGivenEvents(GivenEventInfo* out, size_t max);
// Closes every given event and the inbox itself: nobody can give us events
// afterwards. For a clean stop; acceptGivenEvents() may be called again.
void stopAcceptingGivenEvents();
// Removes the layer's own unnamed objects (events, inboxes) of this namespace
// that no live process holds any more: events a giver kept after we closed
// our end, and then ended without closing, and objects whose creator died
// while making them. Nobody can name them again. Our own holds on events
// that no gift in our inbox accounts for (a giver killed halfway through
// giving) are dropped first.
void sweepUnheldEvents();
// Removes the named objects whose names begin with `prefix` and that no live
// process holds: what processes left that died without closing them. An
// object a live process holds stays; whoever opens the name next makes it
// anew. Windows: nothing to do, a kernel object ends with its last handle.
void sweepUnheldObjects(const char* prefix);

// ---- Named shared mappings, backed by memory (the page file). -------------
// Create-or-open with at least `size` bytes; the content of a new mapping is
// zero. mapView maps the whole object read/write. An existing smaller mapping
// grows on Linux; Windows can't grow one, so there the create fails (0).
Handle createMapping(const char* name, size_t size);
void* mapView(Handle mapping);
bool unmapView(void* view);
// True when the live process `pid` has the named mapping open too. A client
// checks with it that its login answer came from the session that made its
// channel, not from a login that died before it. Windows tells only whether
// another handle to the mapping exists, in any process.
bool mappingHeldBy(Handle mapping, uint32_t pid);
// The same for a mapping this process has not opened, by name: only a look,
// which makes nothing, waits for no lock and holds nothing afterwards. False
// when no such mapping exists. Windows tells only whether it exists (some
// process has it open).
bool namedMappingHeldBy(const char* name, uint32_t pid);

// ---- Unnamed mutexes with a timed lock (process-local). -------------------
Handle createMutex();
bool lockMutex(Handle mutex, int timeoutMs);  // false on timeout or bad handle
void unlockMutex(Handle mutex);

// A process-local mutex as a capability the thread-safety analysis tracks:
// what it guards is marked GUARDED_BY it, and the functions that need it
// held REQUIRES it. A thin layer over the handle functions above; made by
// make(). The stream tables' locks live as long as the process and are never
// closed; one that an object owns is closed by it (close()) once no thread
// uses it any more.
class CAPABILITY("mutex") Mutex {
 public:
  bool make() {
    if (h_ == kNullHandle) h_ = createMutex();
    return h_ != kNullHandle;
  }
  void close();  // below closeHandle
  bool valid() const { return h_ != kNullHandle; }
  Handle handle() const { return h_; }
  void lock() ACQUIRE() { lockMutex(h_, kInfinite); }
  bool tryLock(int timeoutMs) TRY_ACQUIRE(true) { return lockMutex(h_, timeoutMs); }
  void unlock() RELEASE() { unlockMutex(h_); }
  // Tells the analysis that the caller holds it (a lock taken by the caller
  // through another name of the same mutex).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  Handle h_ = kNullHandle;
};

// Holds a Mutex for a scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* m) ACQUIRE(m) : m_(m) { m_->lock(); }
  ~MutexLock() RELEASE() { m_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* m_;
};

// Waits for a change that other threads make under a Mutex, and tells them
// of one. A wait lets the Mutex go while it sleeps and holds it again when it
// returns; it may return without a change: wait in a loop on the condition.
// Every wait on one CondVar names the same Mutex.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void wait(Mutex* mu) REQUIRES(mu) { cv_.wait(*mu); }
  // False when timeoutMs passed first.
  bool waitFor(Mutex* mu, int timeoutMs) REQUIRES(mu) {
    return cv_.wait_for(*mu, std::chrono::milliseconds(timeoutMs)) == std::cv_status::no_timeout;
  }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// ---- A named "is running" lock: held while the holder lives. --------------
// Returns a handle whether or not another process holds the name already;
// *alreadyHeld tells which. The lock goes with the holder's handle or death.
Handle createRunningMutex(const char* name, bool* alreadyHeld);
// True while some live process holds the named running mutex; *holderPid gets
// its process id when known (0 otherwise). The first holder publishes its pid
// beside the mutex.
bool runningMutexHeld(const char* name, uint32_t* holderPid);

// ---- Closing any handle. --------------------------------------------------
// A handle closed while another thread is still inside a call on it keeps its
// object until that call returns.
bool closeHandle(Handle h);
// Waits until no such object is left. A process that ends on purpose calls it
// first, so that ending it cannot cut a call off before it removed its object.
// False when `timeoutMs` ran out first.
bool waitClosedObjectsGone(int timeoutMs);

inline void Mutex::close() {
  if (h_ != kNullHandle) closeHandle(h_);
  h_ = kNullHandle;
}

// ---- Threads and processes. -----------------------------------------------
using ThreadMain = void (*)(uintptr_t arg);
// Starts a detached thread; false when it could not be started.
bool startThread(ThreadMain fn, uintptr_t arg);
uint32_t currentThreadId();   // never 0
uint32_t currentProcessId();
// Identity of a live process: its start time (Linux: clock ticks since boot;
// Windows: its creation time in 100 ns units), or 0 when no such process
// runs. A process id plus this value is never reused.
uint64_t processStartTime(uint32_t pid);
// True while process `pid` is stopped (Linux: by a signal, SIGSTOP and the
// like, or by a debugger: /proc's state T or t), so it goes on with nothing
// until somebody continues it. False for a running, an ended or an unknown
// process, and always on Windows, which has no such state to read.
bool processStopped(uint32_t pid);
// Milliseconds from a monotonic clock.
uint64_t monotonicMs();
// Nanoseconds from the machine's monotonic clock: one clock for every
// process of the machine, never set back, counted from an unspecified start
// (boot). Linux: CLOCK_MONOTONIC (through the vDSO, no system call);
// Windows: QueryPerformanceCounter, scaled without overflow. Never 0, so 0
// can mean "no time known". The stream threads stamp records with it.
uint64_t monotonicNs();
// Nanoseconds since 1970-01-01 00:00 UTC from the wall clock, which the
// system may set (forward or back) at any time.
uint64_t wallClockNs();

// ---- Stop signals: the user asks the program to stop. ---------------------
// For a program that ends on its own terms when asked (a dump that finishes
// its line, a bridge that lets go of what it holds). The handler runs as a
// signal handler, with the signal's number: it may do only what is
// async-signal-safe, such as setting a volatile sig_atomic_t flag.
using StopHandler = void (*)(int signal);
// From now on Ctrl-C (SIGINT) and SIGTERM call `handler` instead of ending
// the process; on Windows Ctrl-Break (SIGBREAK) too.
// Linux: sigaction with SA_RESTART and nothing more blocked while it runs,
// so a call that the signal interrupts goes on (a blocking read or write
// does not fail with EINTR); it stays for every later signal.
// Windows: the C runtime's signal() (Ctrl-C and Ctrl-Break call the handler
// on the thread Windows starts for the console event), which goes back to
// the default for that signal once it has called the handler, so a second
// Ctrl-C ends the process.
// False when a handler could not be installed, or `handler` is null.
bool catchStopSignals(StopHandler handler);
// From now on the stop signals change nothing: for a worker process whose
// parent gets Ctrl-C at the same terminal and ends the worker itself.
void ignoreStopSignals();

// ---- Shared libraries. ----------------------------------------------------
// Loads a shared library (a path, or a bare file name for the loader path).
// Returns nullptr on failure and, when err is given, says why.
void* loadLibrary(const char* path, char* err, size_t errLen);
void* librarySymbol(void* library, const char* name);
// An entry point by export ordinal (Windows); nullptr where libraries have no
// ordinals (Linux).
void* librarySymbolByOrdinal(void* library, uint16_t ordinal);
void unloadLibrary(void* library);
// The file that holds `symbol` (a function or object of a loaded library).
bool libraryFileOf(const void* symbol, char* out, size_t len);
// The running executable's directory with a trailing separator ('/', or '\\'
// on Windows; "" if unknown).
void executableDir(char* out, size_t len);

// ---- Where named objects live. -------------------------------------------
// Linux: the directory that holds this user's named objects, one file per
// object named as the object, with a trailing '/': $XDG_RUNTIME_DIR/qiv/ when
// that runtime directory is sound, else /dev/shm/qiv-<uid>/; with QIV_NAMESPACE
// set (tests keep runs apart with it), a subdirectory named after it.
// Windows: the prefix every object name gets in the session namespace: empty
// (the names as they are), or "qiv.<ns>." with QIV_NAMESPACE set.
const char* objectDirectory();
// Checks the object directory now, making it when it is missing. True when
// only this user can make names in it; otherwise false, and `why` (when not
// null) gets a message that names the directory, its owner and what to do.
// Every create-or-open makes the same check and fails when it does not pass.
// Windows: always true; the session namespace belongs to the logged-on user.
bool checkObjectDirectory(char* why, size_t whyLen);

// ---- Test and tool support. -----------------------------------------------
// Number of handles open in this process (leak checks in tests).
size_t openHandleCount();
// A seam for tests: called inside every create-or-open of a named object on
// Linux, with the object's set-up lock held (and no other lock of the
// layer), so that a test can stop a process exactly there. Null, and so
// free, in a real run. Windows: never called (a create there holds nothing
// another process could wait for).
using ObjectSetUpHook = void (*)(const char* objName);
void setObjectSetUpHook(ObjectSetUpHook hook);

}  // namespace qiv::port
