// The handle table: what a handle value names, how a call holds it, and
// closing it. Gifts (values with the top bit set) name entries of our inbox
// and are mapped into a slot of their own on first use.
//
// Invariants:
//   - A slot's refs counts its open handle plus every call in progress; its
//     object is destroyed when refs drops to 0, so never under a caller, and
//     only after its handle was closed (g_closedInUse counts those between).
//   - A closed slot goes to the back of the free queue and comes back with a
//     new generation, so a closed value is refused by every call.
//   - An inbox entry is freed for the next gift only once nothing here uses
//     its slot (under g_givenMu).
#include "port/port_linux_internal.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace qiv::port::linux_internal {
namespace {

Slot g_slots[kSlots];
std::mutex g_tableMu;            // the free queue and slot set-up
uint32_t g_freeQueue[kSlots];    // closed slots, reused oldest first
uint32_t g_freeHead = 0, g_freeCount = 0, g_neverUsed = 0;
std::atomic<uint32_t> g_openCount{0};
std::atomic<uint32_t> g_closedInUse{0};  // closed handles whose object is not destroyed yet

Slot g_given[kInboxEntries];     // events given to us, mapped on first use

void destroyObject(Object* o) {
  if (o->shared != nullptr) closeShared(o->shared, true);
  if (o->type == kRunningObj && rangeLock(o->fd, F_OFD_SETLKW, F_WRLCK, 1)) {
    writeRunningPid(o->fd, true);
    rangeLock(o->fd, F_OFD_SETLK, F_UNLCK, 1);
  }
  if (o->fd >= 0) close(o->fd);
  delete o;
}

bool tryRef(Slot& s) {
  uint32_t r = s.refs.load(std::memory_order_relaxed);
  do {
    if (r == 0) return false;
  } while (!s.refs.compare_exchange_weak(r, r + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

Handle install(Object* o) {
  std::lock_guard<std::mutex> g(g_tableMu);
  uint32_t idx;
  if (g_freeCount > 0) {
    idx = g_freeQueue[g_freeHead];
    g_freeHead = (g_freeHead + 1) % kSlots;
    --g_freeCount;
  } else if (g_neverUsed < kSlots) {
    idx = g_neverUsed++;
  } else {
    return kNullHandle;
  }
  Slot& s = g_slots[idx];
  s.gen = s.gen % kGenLimit + 1;
  s.obj = o;
  s.refs.store(1, std::memory_order_relaxed);
  Handle v = (s.gen << kIndexBits) | idx;
  s.value.store(v, std::memory_order_release);
  g_openCount.fetch_add(1);
  return v;
}

}  // namespace

std::mutex g_givenMu;
std::atomic<Inbox*> g_inbox{nullptr};

void unref(Slot& s) {
  if (s.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (&s >= g_given && &s < g_given + kInboxEntries) {
    // Under g_givenMu: until the entry is free it still looks given, and
    // materialize must not map the closed gift into the slot meanwhile (it
    // refuses while s.obj is set). The entry is free for the next gift only
    // once nothing here uses the slot.
    std::lock_guard<std::mutex> g(g_givenMu);
    destroyObject(s.obj);
    s.obj = nullptr;
    if (Inbox* in = g_inbox.load()) {  // null once the inbox was closed
      in->entries[&s - g_given].state.store(kInboxFree, std::memory_order_release);
    }
  } else {
    Object* o = s.obj;
    s.obj = nullptr;
    destroyObject(o);
    std::lock_guard<std::mutex> g(g_tableMu);
    g_freeQueue[(g_freeHead + g_freeCount++) % kSlots] = static_cast<uint32_t>(&s - g_slots);
  }
  // A slot's last reference goes only after its handle was closed.
  g_closedInUse.fetch_sub(1, std::memory_order_release);
}

// Installs o, or destroys it when the table is full.
Handle installOrDestroy(Object* o) {
  Handle h = install(o);
  if (h == kNullHandle) destroyObject(o);
  return h;
}

bool validGiven(const InboxEntry& e, Handle v) {
  return e.state.load(std::memory_order_acquire) == kInboxGiven &&
         e.gen.load() == ((v & ~kGivenBit) >> kGivenIndexBits);
}

namespace {

// Maps the event of gift v into its slot (with the open reference). Requires
// g_givenMu; the slot must be unused (no object: not even one whose last
// reference is gone but that unref has yet to destroy).
bool materialize(Slot& s, Inbox* in, Handle v) {
  InboxEntry& e = in->entries[v & (kInboxEntries - 1)];
  if (s.obj != nullptr || !validGiven(e, v)) return false;
  char name[sizeof e.name];
  memcpy(name, e.name, sizeof name);
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strlen(name) > kMaxNameLen + 31)
    return false;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return false;
  // The giver registered us as a holder already; we only map the object
  // (without its flock, which its giver or a sweep may have at the moment).
  o->shared = mapHeldShared(name, kKindEvent);
  if (o->shared == nullptr) {
    delete o;
    return false;
  }
  s.obj = o;
  s.refs.store(1, std::memory_order_relaxed);
  s.value.store(v, std::memory_order_release);
  return true;
}

}  // namespace

// A referenced slot for handle value v of the wanted type, or nullptr.
Slot* acquire(Handle v, ObjectType type) {
  Slot* s;
  if ((v & kGivenBit) != 0) {
    Inbox* in = g_inbox.load(std::memory_order_acquire);
    if (in == nullptr || type != kEventObj) return nullptr;
    s = &g_given[v & (kInboxEntries - 1)];
    if (!tryRef(*s)) {  // not mapped here yet
      std::lock_guard<std::mutex> g(g_givenMu);
      if (!tryRef(*s) && !(materialize(*s, in, v) && tryRef(*s))) return nullptr;
    }
  } else {
    s = &g_slots[v & (kSlots - 1)];
    if (!tryRef(*s)) return nullptr;
  }
  if (s->value.load(std::memory_order_acquire) == v && s->obj->type == type) return s;
  unref(*s);
  return nullptr;
}

}  // namespace qiv::port::linux_internal

namespace qiv::port {

using namespace linux_internal;

// ---- Closing. ----------------------------------------------------------------------
bool closeHandle(Handle h) {
  if ((h & kGivenBit) != 0) {
    Inbox* in = g_inbox.load(std::memory_order_acquire);
    if (in == nullptr) return false;
    Slot& s = g_given[h & (kInboxEntries - 1)];
    {
      std::lock_guard<std::mutex> g(g_givenMu);
      if (s.value.load() != h && !materialize(s, in, h)) {
        // The gift is live but its event can no longer be mapped: just free it.
        InboxEntry& e = in->entries[h & (kInboxEntries - 1)];
        if (s.obj != nullptr || !validGiven(e, h)) return false;
        e.state.store(kInboxFree, std::memory_order_release);
        return true;
      }
      uint32_t expect = h;
      if (!s.value.compare_exchange_strong(expect, 0)) return false;
    }
    g_closedInUse.fetch_add(1);
    unref(s);  // takes g_givenMu itself when it is the last reference
    return true;
  }
  Slot& s = g_slots[h & (kSlots - 1)];
  uint32_t expect = h;
  if (h == kNullHandle || !s.value.compare_exchange_strong(expect, 0)) return false;
  g_openCount.fetch_sub(1);
  g_closedInUse.fetch_add(1);
  unref(s);
  return true;
}

bool waitClosedObjectsGone(int timeoutMs) {
  // The calls still holding such objects are short (a set, or a wait with its
  // own limit): look again each millisecond.
  const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  while (g_closedInUse.load(std::memory_order_acquire) != 0) {
    if (monotonicMs() >= deadline) return false;
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return true;
}

// ---- Test and tool support. ----------------------------------------------------------
size_t openHandleCount() {
  size_t n = g_openCount.load();
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  for (uint32_t i = 0; in != nullptr && i < kInboxEntries; ++i)
    if (in->entries[i].state.load() == kInboxGiven) ++n;
  return n;
}

}  // namespace qiv::port
