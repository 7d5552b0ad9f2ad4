// Events, giving them to other processes, and sweeping the objects that no
// live process holds any more.
//
// Invariants:
//   - An event is its object's eventState word: setting and waiting take no
//     lock, a waiter counts itself in eventWaiters before it looks at the
//     state and a setter looks at the count after changing it, so no wake-up
//     is lost (docs/platform.md gives the steps).
//   - A giver registers the target as a holder of the event before it marks
//     the target's inbox entry given, so a gift never names an event that its
//     target does not hold.
//   - Our inbox is installed and closed under g_givenMu; g_inbox is null
//     whenever it is not open.
//   - A sweep never waits for another process: an object whose flock it
//     can't have at once is passed by until the next sweep.
#include "port/port_linux_internal.h"

#include <dirent.h>
#include <linux/futex.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace qiv::port {

using namespace linux_internal;

namespace {

Shared* g_inboxShared = nullptr;  // requires g_givenMu

// A giver registers the target as a holder of the event before it marks the
// inbox entry given; a giver killed in between leaves a holder entry of ours
// that no gift accounts for, and it would keep the event until we end. Drops
// such entries of an event `objName` that we don't map: those beyond the given
// entries of our inbox `in` (null once it is closed) that name it. While a live
// giver is filling an entry, its registration may already be in, so nothing is
// dropped. Requires g_givenMu and the event's flock.
void dropUnaccountedHolds(ObjectHeader* h, const Inbox* in, const char* objName) {
  uint32_t me = static_cast<uint32_t>(getpid());
  uint64_t start = selfStart();
  uint32_t ours = 0, given = 0;
  for (const Holder& e : h->holders) ours += e.pid.load() == me && e.start.load() == start;
  for (uint32_t i = 0; ours > 0 && in != nullptr && i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    uint32_t st = e.state.load(std::memory_order_acquire);
    if ((st & kInboxWriting) != 0 && holderAlive(st & ~kInboxWriting, 0)) return;
    given += st == kInboxGiven && strncmp(e.name, objName, sizeof e.name) == 0;
  }
  for (; ours > given; --ours) removeHolder(h, me, start);
}

// Removes the objects whose names begin with `prefix` that no live process
// holds: by default the layer's own ('#' names: unnamed events, inboxes),
// which nobody can name again, so they would otherwise stay for good; or the
// named objects of a prefix (sweepUnheldObjects). Once per process, and again
// (`again`) when the process stops accepting gifts or sweeps for departed
// peers. With
// `unaccounted`, the inbox owner also drops its holds that no gift accounts
// for (dropUnaccountedHolds; `in` is its inbox, null once closed, and
// g_givenMu is required). An object whose header was never finished is one
// whose creator died while setting it up: the creator holds the object's
// flock for the whole set-up, and we hold it while we look. An object whose
// flock somebody else has (a set-up under way, or a process stopped or stray
// that keeps it) is passed by at once and looked at by the next sweep: a
// sweep never waits for another process. The deferred tear-downs are tried
// again first. Call with no lock of this layer held but g_givenMu (required
// with `unaccounted`).
void sweepLeftovers(bool again = false, bool unaccounted = false, const Inbox* in = nullptr,
                    const char* prefix = "#") {
  static std::atomic<bool> swept{false};
  const bool first = !swept.exchange(true);
  if (!first && !again) return;
  retryDeferredTearDowns(true);
  int dir = openObjectDir();
  DIR* d = dir >= 0 ? fdopendir(dir) : nullptr;
  if (d == nullptr && dir >= 0) close(dir);
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    struct stat st;
    if (strncmp(e->d_name, prefix, strlen(prefix)) != 0 || strlen(e->d_name) >= kMaxPathLen) continue;
    int fd = openLocked(e->d_name, false, &st, 0);
    if (fd < 0) continue;
    void* p = st.st_size >= static_cast<off_t>(kHeaderSize)
                  ? mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    auto* h = static_cast<ObjectHeader*>(p);
    bool unfinished = st.st_size < static_cast<off_t>(kHeaderSize) ||
                      (p != MAP_FAILED && h->magic.load() == 0);
    bool ours = p != MAP_FAILED && h->magic.load() == kObjectMagic &&
                h->holderSlots.load() == kHolderSlots;
    // An event with a deferred tear-down of ours: that tear-down takes its
    // entry off, not this.
    if (ours && unaccounted && h->kind.load() == kKindEvent && !mappedHere(st) && !tearDownDeferred(st))
      dropUnaccountedHolds(h, in, e->d_name);
    if (unfinished || (ours && purgeHolders(h) == 0)) unlinkat(dir, e->d_name, 0);
    if (p != MAP_FAILED) munmap(p, kHeaderSize);
    unlockClose(fd);
  }
  if (d != nullptr) closedir(d);
}

}  // namespace

// ---- Events. ------------------------------------------------------------------------
Handle createEvent(const char* name) {
  if (name != nullptr && !validName(name)) return kNullHandle;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return kNullHandle;
  char own[96];
  if (name == nullptr) {  // unnamed: a name nobody else can make (pid, start, counter)
    static std::atomic<uint32_t> counter{0};
    sweepLeftovers();
    snprintf(own, sizeof own, "#ev.%u.%llu.%u", static_cast<unsigned>(getpid()),
             static_cast<unsigned long long>(selfStart()), counter.fetch_add(1) + 1);
    name = own;
  }
  o->shared = openShared(name, kKindEvent, 0, true, true);
  if (o->shared == nullptr) {
    delete o;
    return kNullHandle;
  }
  return installOrDestroy(o);
}

Handle duplicateEvent(Handle event) {
  if ((event & kGivenBit) != 0) return kNullHandle;  // a gift to us stays its giver's
  Ref r(event, kEventObj);
  if (!r) return kNullHandle;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return kNullHandle;
  {
    // One more handle of ours: one more holder entry, as a create-or-open
    // makes. s stays mapped: r's object uses it.
    Shared* s = r->shared;
    struct stat st;
    int fd = openLocked(s->name, false, &st, kSetUpWaitMs);
    bool held = fd >= 0 && st.st_dev == s->dev && st.st_ino == s->ino;
    if (held) {
      purgeHolders(s->hdr);
      held = addHolder(s->hdr, static_cast<uint32_t>(getpid()), selfStart());
    }
    if (fd >= 0) unlockClose(fd);
    if (held) {
      std::lock_guard<std::mutex> g(g_setupMu);
      ++s->users;
      o->shared = s;
    }
  }
  if (o->shared == nullptr) {
    delete o;
    return kNullHandle;
  }
  return installOrDestroy(o);
}

bool setEvent(Handle event) {
  Ref r(event, kEventObj);
  if (!r) return false;
  ObjectHeader* h = r->shared->hdr;
  // A waiter counts itself before it looks at the state, and we look at the
  // count after changing the state, so one of us always sees the other.
  if (h->eventState.exchange(1) == 0 && h->eventWaiters.load() != 0)
    futex(&h->eventState, FUTEX_WAKE, 1, nullptr);
  return true;
}

WaitResult waitEvent(Handle event, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return kWaitFailed;
  return waitEventNs(event, timeoutMs == kInfinite ? -1 : int64_t{timeoutMs} * 1000000);
}

WaitResult waitEventNs(Handle event, int64_t timeoutNs) {
  Ref r(event, kEventObj);
  if (!r) return kWaitFailed;
  ObjectHeader* h = r->shared->hdr;
  auto take = [h] {
    uint32_t one = 1;
    return h->eventState.compare_exchange_strong(one, 0);
  };
  if (take()) return kWaitSignalled;
  if (timeoutNs == 0) return kWaitTimeout;
  const bool forever = timeoutNs < 0;
  int64_t deadline = forever ? 0 : monotonicNowNs() + timeoutNs;
  WaitResult result = kWaitTimeout;
  h->eventWaiters.fetch_add(1);
  for (;;) {
    if (take()) {
      result = kWaitSignalled;
      break;
    }
    timespec ts;
    if (!forever && !timeLeft(deadline, &ts)) break;
    futex(&h->eventState, FUTEX_WAIT, 0, forever ? nullptr : &ts);
  }
  h->eventWaiters.fetch_sub(1);
  return result;
}

// ---- Giving events to other processes. ----------------------------------------------
bool acceptGivenEvents() {
  if (g_inbox.load() != nullptr) return true;
  sweepLeftovers();
  char name[48];
  snprintf(name, sizeof name, "#inbox.%u", static_cast<unsigned>(getpid()));
  // Set up with no lock held (its flock may be another process's a while);
  // installed under g_givenMu, once.
  Shared* s = openShared(name, kKindInbox, sizeof(Inbox), true, true);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> gg(g_givenMu);
  if (g_inbox.load() != nullptr) {  // another thread was first
    closeShared(s, true);
    return true;
  }
  // A leftover inbox of an earlier process with our pid has no live holder,
  // so openShared has emptied it.
  Inbox* in = reinterpret_cast<Inbox*>(reinterpret_cast<char*>(s->hdr) + kHeaderSize);
  in->entryCount.store(kInboxEntries);
  in->entrySize.store(sizeof(InboxEntry));
  in->ownerStart.store(selfStart(), std::memory_order_release);
  g_inboxShared = s;
  g_inbox.store(in, std::memory_order_release);
  return true;
}

size_t listGivenEvents(GivenEventInfo* out, size_t max) {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  size_t n = 0;
  for (uint32_t i = 0; in != nullptr && i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    if (e.state.load(std::memory_order_acquire) != kInboxGiven) continue;
    if (n < max) {
      out[n].value = kGivenBit | (e.gen.load() << kGivenIndexBits) | i;
      out[n].giverPid = e.giverPid.load();
      out[n].giverStart = e.giverStart.load();
    }
    ++n;
  }
  return n;
}

void stopAcceptingGivenEvents() {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  if (in == nullptr) return;
  // Givers can no longer find an owner start that matches, so no new gift
  // lands while the open ones are closed.
  in->ownerStart.store(0, std::memory_order_release);
  for (uint32_t i = 0; i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    if (e.state.load(std::memory_order_acquire) == kInboxGiven)
      closeHandle(kGivenBit | (e.gen.load() << kGivenIndexBits) | i);
  }
  std::lock_guard<std::mutex> gg(g_givenMu);
  g_inbox.store(nullptr, std::memory_order_release);
  if (g_inboxShared != nullptr) {
    closeShared(g_inboxShared, true);
    g_inboxShared = nullptr;
  }
  // Events given to us whose givers ended after we closed our end: nobody
  // holds them any more and nobody can name them again.
  sweepLeftovers(true, true, nullptr);
}

Handle giveEvent(Handle event, uint32_t targetPid) {
  Ref r(event, kEventObj);
  uint64_t targetStart = targetPid != 0 ? processStartTime(targetPid) : 0;
  if (!r || targetStart == 0) return kNullHandle;
  Shared* ev = r->shared;  // stays mapped: r's object uses it
  char inboxName[48];
  snprintf(inboxName, sizeof inboxName, "#inbox.%u", static_cast<unsigned>(targetPid));
  // The inbox is mapped for this gift without its flock: its entries change
  // by compare-and-swap, and an inbox whose owner lives is never reset.
  const size_t boxLen = kHeaderSize + sizeof(Inbox);
  ObjectHeader* box = mapObjectFile(inboxName, kKindInbox, boxLen, PROT_READ | PROT_WRITE);
  if (box == nullptr) return kNullHandle;
  Inbox* in = reinterpret_cast<Inbox*>(reinterpret_cast<char*>(box) + kHeaderSize);
  Handle result = kNullHandle;
  InboxEntry* e = nullptr;
  uint32_t me = static_cast<uint32_t>(getpid());
  if (in->ownerStart.load(std::memory_order_acquire) == targetStart) {
    // Claim a free entry, or one whose giver died while filling it.
    for (int pass = 0; pass < 2 && e == nullptr; ++pass) {
      for (InboxEntry& x : in->entries) {
        uint32_t st = x.state.load();
        bool take = pass == 0 ? st == kInboxFree
                              : (st & kInboxWriting) != 0 && !holderAlive(st & ~kInboxWriting, 0);
        if (take && x.state.compare_exchange_strong(st, kInboxWriting | me)) {
          e = &x;
          break;
        }
      }
    }
  }
  if (e != nullptr) {
    // The target holds the event from now on, whether or not we close ours.
    struct stat st;
    int fd = openLocked(ev->name, false, &st, kSetUpWaitMs);
    bool held = fd >= 0 && st.st_dev == ev->dev && st.st_ino == ev->ino &&
                addHolder(ev->hdr, targetPid, targetStart);
    if (fd >= 0) unlockClose(fd);
    if (held) {
      uint32_t gen = e->gen.load() % kGivenGenLimit + 1;
      e->gen.store(gen);
      e->giverPid.store(me);
      e->giverStart.store(selfStart());
      snprintf(e->name, sizeof e->name, "%s", ev->objName);
      e->state.store(kInboxGiven, std::memory_order_release);
      result = kGivenBit | (gen << kGivenIndexBits) | static_cast<uint32_t>(e - in->entries);
    } else {
      e->state.store(kInboxFree);
    }
  }
  munmap(box, boxLen);
  return result;
}

void sweepUnheldEvents() {
  std::lock_guard<std::mutex> gg(g_givenMu);
  sweepLeftovers(true, true, g_inbox.load(std::memory_order_acquire));
}

void sweepUnheldObjects(const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0' || prefix[0] == '#') return;  // not the unnamed ones
  sweepLeftovers(true, false, nullptr, prefix);
}

bool isGivenEvent(Handle value, uint32_t giverPid) {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  if ((value & kGivenBit) == 0 || in == nullptr || giverPid == 0) return false;
  const InboxEntry& e = in->entries[value & (kInboxEntries - 1)];
  return validGiven(e, value) && e.giverPid.load() == giverPid;
}

}  // namespace qiv::port
