// Shared by the Linux platform files only (port_linux_*.cc); nothing here is
// part of the contract, which is port/port.h alone.
//
// The platform layer over Linux: shared files mapped with mmap, futexes and
// record locks.
//
// Every event, mapping and inbox is one file in the user's object directory
// (a directory only that user can write, checked before each use) that
// starts with a 4096-byte ObjectHeader (docs/platform.md gives the byte
// layout). An event is a futex word in that header; a mapping's content
// follows the header. Setting up and tearing down an object runs under
// flock() on the object, which the kernel drops when its holder dies;
// signalling and waiting take no cross-process lock at all, so a peer killed
// at any instant can't wedge us. A process may also hold an object's flock
// and not go on (stopped by a debugger or a signal, or a stray that locked
// the file): so a flock is never waited for with a lock of this layer held,
// a create-or-open waits for one at most kSetUpWaitMs and fails, a close
// waits at most kTearDownWaitMs and leaves its part for later (deferred
// tear-downs, tried again by later calls and by every sweep), and a sweep
// never waits: it skips what it can't lock at once.
//
// Handles name slots of a fixed table. A handle value carries the slot's
// generation, so a closed value is rejected after its slot is reused. Values
// with the top bit set name entries of this process's inbox: events that other
// processes gave us.
//
// The files:
//   port_linux_objects.cc   the object directory, process identity, holder
//                           tables and the shared objects mapped here
//   port_linux_handles.cc   the handle table, closing, open handle count
//   port_linux_events.cc    events, giving them, sweeping what nobody holds
//   port_linux_mappings.cc  mappings and their views
//   port_linux_mutexes.cc   process-local mutexes and the running mutex
//   port_linux_process.cc   threads, processes, the clock, stop signals
//   library_linux.cc        shared libraries
//
// Lock order wherever several are held: g_givenMu, then one object's flock,
// then g_setupMu. g_setupMu is held only for this process's books (the
// Shared records), never while a flock is waited for; g_givenMu only across
// waits of at most kTearDownWaitMs. The handle table's lock, the view table's
// lock and the deferred tear-downs' lock are taken with nothing else held
// after them.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "port/port.h"

// Nothing of this header is exported from the layer's shared library, and
// calls between the platform files stay direct.
#pragma GCC visibility push(hidden)

namespace qiv::port::linux_internal {

// ---- Shared object layout (must match docs/platform.md). ------------------
constexpr uint32_t kObjectMagic = 0x4F564951;  // "QIVO"
constexpr uint32_t kLayoutVersion = 1;
enum ObjectKind : uint32_t { kKindEvent = 1, kKindMapping = 2, kKindInbox = 3 };
constexpr size_t kHeaderSize = 4096;
constexpr uint32_t kHolderSlots = 252;
constexpr size_t kMaxNameLen = 150;   // object names, without the namespace prefix
constexpr size_t kMaxPathLen = 256;

struct Holder {  // pid 0: free. start 0: liveness is checked by pid alone.
  std::atomic<uint32_t> pid;
  uint32_t reserved;
  std::atomic<uint64_t> start;
};

struct ObjectHeader {
  std::atomic<uint32_t> magic;  // written last when the object is set up
  std::atomic<uint32_t> kind;
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> holderSlots;
  std::atomic<uint64_t> contentSize;
  uint64_t reserved0;
  std::atomic<uint32_t> eventState;    // 1 signalled, 0 not
  std::atomic<uint32_t> eventWaiters;  // threads inside waitEvent; setEvent wakes only if > 0
  uint8_t reserved1[24];
  Holder holders[kHolderSlots];
};
static_assert(sizeof(ObjectHeader) == kHeaderSize);
static_assert(offsetof(ObjectHeader, eventState) == 32);
static_assert(offsetof(ObjectHeader, holders) == 64);

constexpr uint32_t kInboxEntries = 1024;
constexpr uint32_t kInboxFree = 0;
constexpr uint32_t kInboxGiven = 1;
constexpr uint32_t kInboxWriting = 0x80000000u;  // | giver pid, while the giver fills the entry

struct InboxEntry {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> gen;  // generation of the latest gift in this entry
  std::atomic<uint32_t> giverPid;
  uint32_t reserved;
  std::atomic<uint64_t> giverStart;
  char name[232];  // the event's object name, NUL-terminated, without prefix
};
static_assert(sizeof(InboxEntry) == 256);

struct Inbox {
  std::atomic<uint32_t> entryCount;
  std::atomic<uint32_t> entrySize;
  std::atomic<uint64_t> ownerStart;  // 0 until the owner has finished accepting
  uint8_t reserved[48];
  InboxEntry entries[kInboxEntries];
};
static_assert(offsetof(Inbox, entries) == 64);

// ---- Handle values. --------------------------------------------------------
constexpr uint32_t kGivenBit = 0x80000000u;
constexpr uint32_t kIndexBits = 12;
constexpr uint32_t kSlots = 1u << kIndexBits;
constexpr uint32_t kGenLimit = (kGivenBit - 1) >> kIndexBits;  // generations 1..kGenLimit
constexpr uint32_t kGivenIndexBits = 10;
static_assert((1u << kGivenIndexBits) == kInboxEntries);
constexpr uint32_t kGivenGenLimit = (kGivenBit - 1) >> kGivenIndexBits;

// ---- Small helpers. ---------------------------------------------------------
inline int futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts,
                                  nullptr, 0));
}

// CLOCK_MONOTONIC in nanoseconds, signed for deadline arithmetic (the
// public port::monotonicNs() is this clock too).
inline int64_t monotonicNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Relative time left until deadlineNs, false when it has passed
// (port_linux_process.cc).
bool timeLeft(int64_t deadlineNs, timespec* out);

// ---- Waiting for another process's flock. -------------------------------------
// Set-up and tear-down of an object hold its flock for microseconds; a
// holder that keeps it longer has stopped (or is a stray). A create-or-open
// gives up after this long, so a session answers its login in time and no
// caller hangs for good.
constexpr int kSetUpWaitMs = 2000;
// A close gives up after this long and leaves its holder entry to a later
// try: a close may run under locks of the server (a subscription's end).
constexpr int kTearDownWaitMs = 100;

// ---- The object directory (port_linux_objects.cc). ---------------------------
// A user-given object name: 1..kMaxNameLen bytes, no '/', not starting with
// '#' (the layer's own objects use that).
bool validName(const char* name);
// The checked object directory, opened; -1 when it is not safe.
int openObjectDir(char* why = nullptr, size_t len = 0);
// Opens the object file `name` of the object directory (O_NOFOLLOW: a link is
// never followed); -1 on failure.
int openObjectFile(const char* name, int flags);

// ---- Process identity (port_linux_objects.cc). -------------------------------
// This process's Shared records (the list and each one's users); held only
// for them, never while a flock is waited for.
extern std::mutex g_setupMu;
// Our own start time, looked up again after a fork.
uint64_t selfStart();
// Whether holder (pid, start) runs; start 0: judged by the pid alone.
bool holderAlive(uint32_t pid, uint64_t start);

// ---- Holder tables; callers hold the object's flock. -------------------------
// Clears the entries of dead holders; returns how many live ones remain.
uint32_t purgeHolders(ObjectHeader* h);
// Takes a free entry for (pid, start); false when every entry is taken.
bool addHolder(ObjectHeader* h, uint32_t pid, uint64_t start);
// Frees one entry of (pid, start), if there is one.
void removeHolder(ObjectHeader* h, uint32_t pid, uint64_t start);

// ---- Shared objects (port_linux_objects.cc). ---------------------------------
// One per object mapped in this process, however many handles use it, so that
// all threads here see one event word at one address. `users` and the list
// change only under g_setupMu; the other fields never change once it is made.
struct Shared {
  Shared* next;
  int users;  // handles (and gifts) of this process using the mapping
  dev_t dev;
  ino_t ino;
  uint32_t kind;
  ObjectHeader* hdr;
  size_t mapped;  // bytes mapped at hdr
  char name[kMaxPathLen];
  char objName[kMaxNameLen + 32];
};

// Releases the object's flock and the descriptor. The lock belongs to the
// open file description, which a mapping keeps alive: closing alone would
// leave the object locked for ever.
void unlockClose(int fd);
// Opens the object's file with its flock held, refusing objects that aren't
// ours; retries when the name was unlinked while we waited. Waits for the
// flock at most waitMs (0: one try); *busy (when given) is set when the file
// is there but its flock could not be had in time. -1 on failure. Call with
// no lock of this layer held, unless waitMs is 0 or kTearDownWaitMs.
int openLocked(const char* name, bool create, struct stat* st, int waitMs, bool* busy = nullptr);
// Create-or-open (or, without create, open) of a named object of `kind` with
// at least `content` bytes after the header. Registers this process as a
// holder when `hold`. A stale object (no live holder) is reset first. With
// keepFd, *fdOut gets an unlocked descriptor. Waits for the object's flock
// (at most kSetUpWaitMs) with no lock of this layer held: call it with none.
Shared* openShared(const char* objName, uint32_t kind, size_t content, bool create, bool hold,
                   int* fdOut = nullptr);
// Maps an object that this process holds already (a gift: its giver made us
// a holder) without its flock: nobody resets or removes an object with a
// live holder. nullptr when it is not an object of `kind`.
Shared* mapHeldShared(const char* objName, uint32_t kind);
// Drops one use. With `holder`, also removes one holder entry of this process
// and unlinks the name when no live holder remains; when another process
// keeps the object's flock past kTearDownWaitMs, that part is deferred.
void closeShared(Shared* s, bool holder);
// Whether this process maps the object with this identity.
bool mappedHere(const struct stat& st);
// Deferred tear-downs: tries each once more without waiting (not more often
// than every few milliseconds unless `now`).
void retryDeferredTearDowns(bool now);
// Whether a tear-down of the object with this identity is deferred.
bool tearDownDeferred(const struct stat& st);
// Maps `len` bytes of the object file `objName` of `kind`, without its flock
// (a look, or a use of an object somebody live holds). nullptr when it is not
// a finished object of that kind, or shorter.
ObjectHeader* mapObjectFile(const char* objName, uint32_t kind, size_t len, int prot);

// ---- Process-local mutex: a futex word, recursive, timed on the monotonic
// clock. Built on atomics so that thread checkers see its ordering
// (port_linux_mutexes.cc). Only its owner thread touches depth. -------------
struct LocalMutex {
  std::atomic<uint32_t> state{0};  // 0 free, 1 locked, 2 locked and maybe waited for
  std::atomic<uint32_t> owner{0};  // thread id of the holder
  uint32_t depth = 0;              // recursion depth, touched by the owner only
};

// ---- Objects behind handles (port_linux_handles.cc). -------------------------
enum ObjectType : uint32_t { kEventObj, kMappingObj, kMutexObj, kRunningObj };

// What a handle names; destroyed only when its slot's last reference goes.
struct Object {
  explicit Object(ObjectType t) : type(t) {}
  ObjectType type;
  Shared* shared = nullptr;  // events and mappings
  int fd = -1;               // mappings: the shm object; running mutexes: the lock file
  LocalMutex mutex;
};

// A slot of the handle table. refs counts the open handle plus every call in
// progress; the object is destroyed when it drops to 0, never under a caller.
struct Slot {
  std::atomic<uint32_t> value{0};  // the live handle value naming this slot, else 0
  std::atomic<uint32_t> refs{0};
  Object* obj = nullptr;
  uint32_t gen = 0;  // requires g_tableMu
};

extern std::mutex g_givenMu;  // materialising and closing gifts; taken before g_setupMu
extern std::atomic<Inbox*> g_inbox;  // our inbox while we accept gifts, else null

// Installs o in a free slot and returns its handle, or destroys it when the
// table is full.
Handle installOrDestroy(Object* o);
// Whether inbox entry e holds the gift of handle value v now.
bool validGiven(const InboxEntry& e, Handle v);
// A referenced slot for handle value v of the wanted type, or nullptr.
Slot* acquire(Handle v, ObjectType type);
// Drops a reference; the last one destroys the object (after its close).
void unref(Slot& s);

struct Ref {  // holds a slot for the length of one call
  Slot* s;
  Ref(Handle v, ObjectType t) : s(acquire(v, t)) {}
  ~Ref() {
    if (s != nullptr) unref(*s);
  }
  Object* operator->() const { return s->obj; }
  explicit operator bool() const { return s != nullptr; }
};

// ---- Running mutex lock files (port_linux_mutexes.cc). -----------------------
// A one-byte record lock at `start`; retried on EINTR.
bool rangeLock(int fd, int cmd, short type, off_t start);
// Writes this process into the lock file unless it names another live holder,
// or (clear) empties it if it names us. Requires the byte-1 lock.
void writeRunningPid(int fd, bool clear);

}  // namespace qiv::port::linux_internal

#pragma GCC visibility pop
