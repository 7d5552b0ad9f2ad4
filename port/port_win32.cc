// The platform layer over Win32: real kernel objects behind real handle values.
//
// A Handle here is the Win32 handle value itself (handle values fit in 32
// bits), so the device library and the clients see the same values the
// server uses. The layer books every handle it created or opened, with its
// kind, in a small fixed table: a value the layer did not book is never
// signalled, waited on or closed, and a value it booked for one kind is
// refused for another (a mutex given to setEvent fails).
//
// Events given by clients (duplicated into this process by the client) are
// booked on their first check by isGivenEvent, with the giver's pid; from
// then on the book says who gave them and closeHandle may close them.
//
// A booked entry counts the calls using it; closeHandle hides the value at
// once and closes the kernel handle when the last call returns, so a value is
// never reused by Windows while one of our calls still works on it.
#include "port/port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <process.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <new>

namespace qiv::port {
namespace {

enum Kind : uint8_t { kFree = 0, kEvent, kGift, kMapping, kMutex, kRunning };

// One booked handle. Invariant: value != 0 exactly when the entry is in use;
// `open` is false once closeHandle has hidden it; the kernel handle is closed
// when open is false and refs is 0.
struct Entry {
  uint32_t value;
  Kind kind;
  bool open;
  uint32_t refs;       // calls in progress
  uint32_t giverPid;   // gifts: the client the books say gave the event
  HANDLE extra;        // running mutex: the mapping that names its holder
  uint64_t giverStart; // gifts: the giver's start time when it was booked
};

constexpr uint32_t kBookSize = 4096;  // power of two; open addressing on value / 4
Entry g_book[kBookSize];
uint32_t g_booked = 0;     // entries in use (open or closing)
uint32_t g_openCount = 0;  // entries open
SRWLOCK g_bookLock = SRWLOCK_INIT;

struct BookGuard {
  BookGuard() { AcquireSRWLockExclusive(&g_bookLock); }
  ~BookGuard() { ReleaseSRWLockExclusive(&g_bookLock); }
};

uint32_t homeOf(uint32_t value) { return (value >> 2) & (kBookSize - 1); }

// The entry of value (open or closing), or nullptr. Requires g_bookLock.
Entry* findLocked(uint32_t value) {
  for (uint32_t i = 0, at = homeOf(value); i < kBookSize; ++i, at = (at + 1) & (kBookSize - 1)) {
    if (g_book[at].value == value) return &g_book[at];
    if (g_book[at].value == 0) return nullptr;
  }
  return nullptr;
}

// Removes e and re-places the entries after it that probed past it.
// Requires g_bookLock.
void eraseLocked(Entry* e) {
  uint32_t hole = static_cast<uint32_t>(e - g_book);
  g_book[hole] = Entry{};
  --g_booked;
  for (uint32_t at = (hole + 1) & (kBookSize - 1); g_book[at].value != 0;
       at = (at + 1) & (kBookSize - 1)) {
    Entry moved = g_book[at];
    g_book[at] = Entry{};
    uint32_t to = homeOf(moved.value);
    while (g_book[to].value != 0) to = (to + 1) & (kBookSize - 1);
    g_book[to] = moved;
  }
}

// Books a handle the layer now owns. False (and nothing booked) when the
// value does not fit 32 bits, is booked already or the book is full.
bool book(HANDLE h, Kind kind, uint32_t giverPid = 0, HANDLE extra = nullptr, uint64_t giverStart = 0) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  uint32_t value = static_cast<uint32_t>(raw);
  if (raw == 0 || raw != value) return false;
  BookGuard g;
  if (g_booked >= kBookSize - kBookSize / 8 || findLocked(value) != nullptr) return false;
  uint32_t at = homeOf(value);
  while (g_book[at].value != 0) at = (at + 1) & (kBookSize - 1);
  g_book[at] = Entry{value, kind, true, 0, giverPid, extra, giverStart};
  ++g_booked;
  ++g_openCount;
  return true;
}

Handle bookOrClose(HANDLE h, Kind kind, HANDLE extra = nullptr) {
  if (h == nullptr) return kNullHandle;
  if (book(h, kind, 0, extra)) return static_cast<Handle>(reinterpret_cast<uintptr_t>(h));
  CloseHandle(h);
  if (extra != nullptr) CloseHandle(extra);
  return kNullHandle;
}

void closeKernel(const Entry& e) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.value));
  if (e.kind == kRunning && e.extra != nullptr) CloseHandle(e.extra);
  CloseHandle(h);
}

// Holds a booked handle of one of the wanted kinds for the length of a call.
struct Ref {
  HANDLE h = nullptr;
  uint32_t value = 0;
  Ref(Handle v, Kind a, Kind b = kFree) {
    if (v == kNullHandle) return;
    BookGuard g;
    Entry* e = findLocked(v);
    if (e == nullptr || !e->open || (e->kind != a && e->kind != b)) return;
    ++e->refs;
    value = v;
    h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
  }
  ~Ref() {
    if (h == nullptr) return;
    Entry done{};
    {
      BookGuard g;
      Entry* e = findLocked(value);
      if (e == nullptr) return;
      if (--e->refs != 0 || e->open) return;
      done = *e;
      eraseLocked(e);
    }
    closeKernel(done);
  }
  explicit operator bool() const { return h != nullptr; }
};

// UTF-8 to UTF-16 into a fixed buffer; false when it does not fit.
bool widen(const char* in, wchar_t* out, int outLen) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, -1, out, outLen);
  return n > 0;
}

bool narrow(const wchar_t* in, char* out, size_t outLen) {
  if (outLen == 0) return false;
  int n = WideCharToMultiByte(CP_UTF8, 0, in, -1, out, static_cast<int>(outLen), nullptr, nullptr);
  if (n <= 0) out[0] = '\0';
  return n > 0;
}

constexpr size_t kMaxNameLen = 150;  // object names, without the namespace prefix

// The full kernel object name: the namespace prefix and a caller's name of 1
// to 150 bytes without '\' (a name can't pick another namespace).
bool objectName(const char* name, wchar_t* out, int outLen) {
  if (name == nullptr || name[0] == '\0') return false;
  size_t n = strnlen(name, kMaxNameLen + 1);
  if (n > kMaxNameLen || memchr(name, '\\', n) != nullptr) return false;
  char full[256];
  int len = snprintf(full, sizeof full, "%s%s", objectDirectory(), name);
  return len > 0 && static_cast<size_t>(len) < sizeof full && widen(full, out, outLen);
}

// The kernel's type name of the object behind h ("Event", "Mutant", ...).
bool objectTypeIs(HANDLE h, const wchar_t* type) {
  using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static QueryObject query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return false;
  // OBJECT_TYPE_INFORMATION starts with the type name as a UNICODE_STRING.
  alignas(8) unsigned char buf[1024];
  ULONG got = 0;
  constexpr int kObjectTypeInformation = 2;
  if (query(h, kObjectTypeInformation, buf, sizeof buf, &got) < 0) return false;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf);
  size_t len = wcslen(type);
  return name->Buffer != nullptr && name->Length == len * sizeof(wchar_t) &&
         wmemcmp(name->Buffer, type, len) == 0;
}

// ---- Mapping views. ---------------------------------------------------------
constexpr int kMaxViews = 1024;
void* g_views[kMaxViews];
SRWLOCK g_viewLock = SRWLOCK_INIT;

// ---- The running mutex's holder record: pid and start of the holder. --------
struct HolderRecord {
  volatile LONG pid;
  volatile LONG reserved;
  volatile LONGLONG start;
};

bool holderName(const char* name, wchar_t* out, int outLen) {
  char pidName[kMaxNameLen + 8];
  int n = snprintf(pidName, sizeof pidName, "%s.pid", name);
  return n > 0 && static_cast<size_t>(n) < sizeof pidName && objectName(pidName, out, outLen);
}

struct Starter {
  ThreadMain fn;
  uintptr_t arg;
};

unsigned __stdcall threadTrampoline(void* p) {
  auto* given = static_cast<Starter*>(p);
  Starter st = *given;
  delete given;
  st.fn(st.arg);
  return 0;
}

struct Prefix {
  char text[96];
  Prefix() {
    char ns[65] = {};
    const char* env = getenv("QIV_NAMESPACE");
    for (size_t i = 0; env != nullptr && env[i] != '\0' && i < sizeof ns - 1; ++i) {
      char c = env[i];
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
      ns[i] = plain ? c : '_';
    }
    // Without QIV_NAMESPACE the names are used as they are, in the session's
    // namespace, where every client of this product looks for them.
    if (ns[0] != '\0')
      snprintf(text, sizeof text, "qiv.%s.", ns);
    else
      text[0] = '\0';
  }
};

}  // namespace

// ---- Events. ------------------------------------------------------------------
Handle createEvent(const char* name) {
  wchar_t full[300];
  if (name != nullptr && !objectName(name, full, 300)) return kNullHandle;
  return bookOrClose(CreateEventW(nullptr, FALSE, FALSE, name != nullptr ? full : nullptr), kEvent);
}

Handle duplicateEvent(Handle event) {
  Ref r(event, kEvent);  // not a gift: the client that gave it may close it
  HANDLE dup = nullptr;
  if (!r || !DuplicateHandle(GetCurrentProcess(), r.h, GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
    return kNullHandle;
  return bookOrClose(dup, kEvent);
}

bool setEvent(Handle event) {
  Ref r(event, kEvent, kGift);
  return r && SetEvent(r.h);
}

WaitResult waitEvent(Handle event, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return kWaitFailed;
  Ref r(event, kEvent, kGift);
  if (!r) return kWaitFailed;
  DWORD w = WaitForSingleObject(r.h, timeoutMs == kInfinite ? INFINITE : static_cast<DWORD>(timeoutMs));
  return w == WAIT_OBJECT_0 ? kWaitSignalled : w == WAIT_TIMEOUT ? kWaitTimeout : kWaitFailed;
}

WaitResult waitEventNs(Handle event, int64_t timeoutNs) {
  if (timeoutNs < 0) return waitEvent(event, kInfinite);
  const int64_t ms = (timeoutNs + 999999) / 1000000;
  return waitEvent(event, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

// ---- Giving events to other processes. ----------------------------------------
// DuplicateHandle needs nothing from the target: accepting is only a flag
// that isGivenEvent honours. It starts set.
volatile LONG g_accepting = 1;

bool acceptGivenEvents() {
  InterlockedExchange(&g_accepting, 1);
  return true;
}

Handle giveEvent(Handle event, uint32_t targetPid) {
  Ref r(event, kEvent, kGift);
  if (!r || targetPid == 0) return kNullHandle;
  HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, targetPid);
  if (target == nullptr) return kNullHandle;
  HANDLE there = nullptr;
  BOOL ok = DuplicateHandle(GetCurrentProcess(), r.h, target, &there, 0, FALSE, DUPLICATE_SAME_ACCESS);
  uintptr_t raw = reinterpret_cast<uintptr_t>(there);
  if (ok && raw != static_cast<uint32_t>(raw)) {  // can't be named by a 32-bit value: take it back
    DuplicateHandle(target, there, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    ok = FALSE;
  }
  CloseHandle(target);
  return ok ? static_cast<Handle>(raw) : kNullHandle;
}

bool isGivenEvent(Handle value, uint32_t giverPid) {
  if (value == kNullHandle || giverPid == 0) return false;
  {
    BookGuard g;
    Entry* e = findLocked(value);
    // Ours (created or opened here) or closing: never a gift. A gift already
    // booked belongs to the client that first attached it.
    if (e != nullptr) return e->open && e->kind == kGift && e->giverPid == giverPid;
  }
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (InterlockedCompareExchange(&g_accepting, 0, 0) == 0 || !objectTypeIs(h, L"Event")) return false;
  uint64_t giverStart = processStartTime(giverPid);  // 0: not known (ended, or not ours to ask)
  // Two threads racing for one value: book() takes it for the first only.
  return book(h, kGift, giverPid, nullptr, giverStart) || [&] {
    BookGuard g;
    Entry* e = findLocked(value);
    return e != nullptr && e->open && e->kind == kGift && e->giverPid == giverPid;
  }();
}

size_t listGivenEvents(GivenEventInfo* out, size_t max) {
  BookGuard g;
  size_t n = 0;
  for (const Entry& e : g_book) {
    if (e.value == 0 || !e.open || e.kind != kGift) continue;
    if (out != nullptr && n < max) out[n] = GivenEventInfo{e.value, e.giverPid, e.giverStart};
    ++n;
  }
  return n;
}

void stopAcceptingGivenEvents() {
  InterlockedExchange(&g_accepting, 0);
  // Gather under the lock, close outside it (closeHandle takes it again).
  constexpr size_t kBatch = 256;
  Handle batch[kBatch];
  for (;;) {
    size_t n = 0;
    {
      BookGuard g;
      for (const Entry& e : g_book)
        if (e.value != 0 && e.open && e.kind == kGift && n < kBatch) batch[n++] = e.value;
    }
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) closeHandle(batch[i]);
  }
}

// A kernel object ends with its last handle: an event a giver kept after we
// closed ours ends when the giver closes it or ends. Nothing is left to sweep.
void sweepUnheldEvents() {}
void sweepUnheldObjects(const char*) {}  // a kernel object ends with its last handle

// ---- Mappings. ----------------------------------------------------------------
Handle createMapping(const char* name, size_t size) {
  wchar_t full[300];
  if (!objectName(name, full, 300) || size == 0) return kNullHandle;
  uint64_t s = size;
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                static_cast<DWORD>(s >> 32), static_cast<DWORD>(s), full);
  if (h == nullptr) return kNullHandle;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // An existing section keeps its size: refuse one too small for us.
    void* v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION mbi{};
    bool big = v != nullptr && VirtualQuery(v, &mbi, sizeof mbi) == sizeof mbi && mbi.RegionSize >= size;
    if (v != nullptr) UnmapViewOfFile(v);
    if (!big) {
      CloseHandle(h);
      return kNullHandle;
    }
  }
  return bookOrClose(h, kMapping);
}

void* mapView(Handle mapping) {
  Ref r(mapping, kMapping);
  void* p = r ? MapViewOfFile(r.h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (p == nullptr) return nullptr;
  AcquireSRWLockExclusive(&g_viewLock);
  for (void*& v : g_views) {
    if (v == nullptr) {
      v = p;
      ReleaseSRWLockExclusive(&g_viewLock);
      return p;
    }
  }
  ReleaseSRWLockExclusive(&g_viewLock);
  UnmapViewOfFile(p);
  return nullptr;
}

// Windows does not say which process holds a handle, only how many handles
// the object has: with one of ours, a second means another process (the
// server, for a client's block) has it open. When the kernel can't tell, the
// answer is yes, as before the check existed.
bool mappingHeldBy(Handle mapping, uint32_t pid) {
  Ref r(mapping, kMapping);
  if (!r || pid == 0) return false;
  using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static QueryObject query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  struct BasicInformation {  // PUBLIC_OBJECT_BASIC_INFORMATION
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG handleCount;
    ULONG pointerCount;
    ULONG reserved[10];
  } info{};
  ULONG got = 0;
  constexpr int kObjectBasicInformation = 0;
  if (query == nullptr || query(r.h, kObjectBasicInformation, &info, sizeof info, &got) < 0 ||
      info.handleCount == 0)
    return true;
  return info.handleCount >= 2;
}

// Only whether the mapping exists: a named section lives as long as some
// handle to it, and this look opens none for long.
bool namedMappingHeldBy(const char* name, uint32_t pid) {
  wchar_t full[300];
  if (!objectName(name, full, 300) || pid == 0) return false;
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, full);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

bool unmapView(void* view) {
  if (view == nullptr) return false;
  AcquireSRWLockExclusive(&g_viewLock);
  bool found = false;
  for (void*& v : g_views) {
    if (v == view) {
      v = nullptr;
      found = true;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_viewLock);
  return found && UnmapViewOfFile(view);
}

// ---- Mutexes. -----------------------------------------------------------------
Handle createMutex() { return bookOrClose(CreateMutexW(nullptr, FALSE, nullptr), kMutex); }

bool lockMutex(Handle mutex, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return false;
  Ref r(mutex, kMutex);
  if (!r) return false;
  DWORD w = WaitForSingleObject(r.h, timeoutMs == kInfinite ? INFINITE : static_cast<DWORD>(timeoutMs));
  // A mutex whose owner thread ended while holding it is ours now.
  return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

void unlockMutex(Handle mutex) {
  Ref r(mutex, kMutex);
  if (r) ReleaseMutex(r.h);  // fails, harmlessly, for a thread that does not own it
}

// ---- Running mutex. -------------------------------------------------------------
// A holder record that names a process alive now with the start it recorded.
bool liveHolder(HANDLE rec, uint32_t* pid) {
  auto* r = rec ? static_cast<HolderRecord*>(MapViewOfFile(rec, FILE_MAP_READ, 0, 0, sizeof(HolderRecord))) : nullptr;
  if (r == nullptr) return false;
  const uint32_t p = static_cast<uint32_t>(r->pid);
  const uint64_t start = static_cast<uint64_t>(r->start);
  UnmapViewOfFile(r);
  const bool live = p != 0 && processStartTime(p) == start;
  if (live && pid != nullptr) *pid = p;
  return live;
}

Handle createRunningMutex(const char* name, bool* alreadyHeld) {
  wchar_t full[300], pidName[300], turnName[320];
  if (!objectName(name, full, 300) || !holderName(name, pidName, 300)) return kNullHandle;
  // Creators take turns ("<name>.pid.turn", owned while one decides), so of
  // two starting at once exactly one finds the mutex not held.
  swprintf(turnName, 320, L"%ls.turn", pidName);
  HANDLE turn = CreateMutexW(nullptr, FALSE, turnName);
  const DWORD w = turn != nullptr ? WaitForSingleObject(turn, 10000) : WAIT_FAILED;
  const bool ownTurn = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  HANDLE m = CreateMutexW(nullptr, FALSE, full);
  const bool existed = m != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  // The holder's record lives as long as the holders' handles. The mutex is
  // held when it existed and its record names a live process: a holder that
  // died leaves a mutex that lives on only while someone who looked at it
  // (a client waiting for a server, qivctl) still has it open, and a new
  // server takes it over rather than refuse to start.
  HANDLE rec = m != nullptr ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                 sizeof(HolderRecord), pidName)
                            : nullptr;
  const bool held = existed && liveHolder(rec, nullptr);
  if (rec != nullptr && !held) {
    auto* r = static_cast<HolderRecord*>(MapViewOfFile(rec, FILE_MAP_WRITE, 0, 0, sizeof(HolderRecord)));
    if (r != nullptr) {
      InterlockedExchange64(&r->start, static_cast<LONGLONG>(processStartTime(GetCurrentProcessId())));
      InterlockedExchange(&r->pid, static_cast<LONG>(GetCurrentProcessId()));
      UnmapViewOfFile(r);
    }
  }
  if (ownTurn) ReleaseMutex(turn);
  if (turn != nullptr) CloseHandle(turn);
  if (m == nullptr) {
    if (rec != nullptr) CloseHandle(rec);
    return kNullHandle;
  }
  Handle h = bookOrClose(m, kRunning, rec);
  if (h != kNullHandle && alreadyHeld != nullptr) *alreadyHeld = held;
  return h;
}

bool runningMutexHeld(const char* name, uint32_t* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  wchar_t full[300], pidName[300];
  if (!objectName(name, full, 300) || !holderName(name, pidName, 300)) return false;
  // The record first: looking at it never keeps a mutex alive that a new
  // server would then take for held. No record of a live holder: not held.
  HANDLE rec = OpenFileMappingW(FILE_MAP_READ, FALSE, pidName);
  uint32_t pid = 0;
  const bool live = rec != nullptr && liveHolder(rec, &pid);
  if (rec != nullptr) CloseHandle(rec);
  if (!live) return false;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, full);
  if (m == nullptr) return false;
  CloseHandle(m);
  if (holderPid != nullptr) *holderPid = pid;
  return true;
}

// ---- Closing. -------------------------------------------------------------------
bool closeHandle(Handle h) {
  Entry done{};
  {
    BookGuard g;
    Entry* e = h != kNullHandle ? findLocked(h) : nullptr;
    if (e == nullptr || !e->open) return false;  // never close what the books don't hold
    e->open = false;
    --g_openCount;
    if (e->refs != 0) return true;  // the last call using it closes it
    done = *e;
    eraseLocked(e);
  }
  closeKernel(done);
  return true;
}

// ---- Threads and processes. ----------------------------------------------------
bool startThread(ThreadMain fn, uintptr_t arg) {
  if (fn == nullptr) return false;
  Starter* st = new (std::nothrow) Starter{fn, arg};
  if (st == nullptr) return false;
  uintptr_t t = _beginthreadex(nullptr, 0, threadTrampoline, st, 0, nullptr);
  if (t == 0) {
    delete st;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(t));
  return true;
}

uint32_t currentThreadId() { return GetCurrentThreadId(); }
uint32_t currentProcessId() { return GetCurrentProcessId(); }

uint64_t processStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  uint64_t start = 0;
  // An ended process whose handle someone still holds is signalled: not live.
  if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT && GetProcessTimes(p, &created, &exited, &kernel, &user))
    start = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  CloseHandle(p);
  return start;
}

bool processStopped(uint32_t) { return false; }

uint64_t monotonicMs() { return GetTickCount64(); }

uint64_t monotonicNs() {
  // The counter's frequency is fixed at boot; read it once.
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 1;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
  // Whole seconds and the rest apart: ticks * 1e9 would overflow after a
  // few weeks at 10 MHz; (ticks % frequency) * 1e9 stays below 1e9 * frequency.
  const uint64_t ns = ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
  return ns != 0 ? ns : 1;
}

uint64_t wallClockNs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;  // 100 ns since 1601
  constexpr uint64_t k1601To1970 = 116444736000000000u;
  return t > k1601To1970 ? (t - k1601To1970) * 100 : 0;
}

// ---- Stop signals. ----------------------------------------------------------------
// The C runtime's signals: Ctrl-C is SIGINT, Ctrl-Break SIGBREAK.
bool catchStopSignals(StopHandler handler) {
  if (handler == nullptr) return false;
  bool ok = signal(SIGINT, handler) != SIG_ERR;
  ok = signal(SIGTERM, handler) != SIG_ERR && ok;
#ifdef SIGBREAK
  ok = signal(SIGBREAK, handler) != SIG_ERR && ok;
#endif
  return ok;
}

void ignoreStopSignals() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
#ifdef SIGBREAK
  signal(SIGBREAK, SIG_IGN);
#endif
}

// ---- Shared libraries. -----------------------------------------------------------
void* loadLibrary(const char* path, char* err, size_t errLen) {
  wchar_t wide[MAX_PATH * 2];
  HMODULE m = path != nullptr && widen(path, wide, MAX_PATH * 2) ? LoadLibraryExW(wide, nullptr, 0) : nullptr;
  if (m == nullptr && err != nullptr && errLen > 0) {
    DWORD code = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                   sizeof text, nullptr);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    snprintf(err, errLen, "%s (error %lu)", text[0] != '\0' ? text : "cannot be loaded",
             static_cast<unsigned long>(code));
  }
  return reinterpret_cast<void*>(m);
}

void* librarySymbol(void* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* librarySymbolByOrdinal(void* library, uint16_t ordinal) {
  if (library == nullptr || ordinal == 0) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(ordinal)));
}

void unloadLibrary(void* library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

bool libraryFileOf(const void* symbol, char* out, size_t len) {
  HMODULE m = nullptr;
  wchar_t path[MAX_PATH * 2];
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(symbol), &m))
    return false;
  DWORD n = GetModuleFileNameW(m, path, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 && narrow(path, out, len);
}

void executableDir(char* out, size_t len) {
  if (len == 0) return;
  out[0] = '\0';
  wchar_t path[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return;
  wchar_t* sep = wcsrchr(path, L'\\');
  if (sep == nullptr) return;
  sep[1] = L'\0';
  char dir[MAX_PATH * 4];
  if (narrow(path, dir, sizeof dir) && strlen(dir) < len) snprintf(out, len, "%s", dir);
}

// ---- Where named objects live. ------------------------------------------------------
const char* objectDirectory() {
  static const Prefix prefix;
  return prefix.text;
}

// The session namespace (Local\) is made by the system for the logged-on
// user's session; other users' processes can't create names in it, so it has
// no squatting hole to check.
bool checkObjectDirectory(char* why, size_t whyLen) {
  if (why != nullptr && whyLen > 0) why[0] = '\0';
  return true;
}

bool waitClosedObjectsGone(int timeoutMs) {
  // The system closes every handle of an ending process, and a kernel object
  // ends with its last handle; waiting still lets the last calls finish.
  const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    {
      BookGuard g;
      if (g_booked == g_openCount) return true;  // no entry is closing
    }
    if (monotonicMs() >= deadline) return false;
    Sleep(1);
  }
}

// ---- Test and tool support. --------------------------------------------------------

size_t openHandleCount() {
  BookGuard g;
  return g_openCount;
}

// A create here holds nothing that another process could wait for.
void setObjectSetUpHook(ObjectSetUpHook) {}

}  // namespace qiv::port
