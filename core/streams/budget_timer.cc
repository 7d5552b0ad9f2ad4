// The latency budgets' one timer: a single thread for the whole server that
// sleeps until the soonest armed deadline of any subscription, then wakes
// every waiting client whose oldest record not yet woken for has waited its
// budget, or will within a quarter of it (so that the wake-ups of many
// clients fall together), and sleeps again. No thread or timer per client,
// and nothing at all while no deadline is armed.
//
// Invariants: a deadline is armed (u.deadline) and cleared only under the
// subscription's ring lock; the timer acts on a subscription only under
// that lock. The fan-out lowers `nextWake` and signals the timer's event
// without taking any lock; the timer sets nextWake to "none" before each
// walk, so a deadline armed during a walk either is seen by it or signals
// the timer again. A wake-up comes no later than the deadline plus the
// timer's own lateness (docs/streams.md states the tolerance), never for a
// subscription whose records were all woken for or taken.

#include <atomic>
#include <cstdint>

#include "core/streams/stream_internal.h"

namespace qiv::streams_internal {

namespace {

constexpr uint64_t kNone = ~uint64_t{0};

std::atomic<uint64_t> nextWake{kNone};
std::atomic<port::Handle> timerEvent{port::kNullHandle};
port::Handle timerEnded = port::kNullHandle;
std::atomic<bool> timerRunning{false};
std::atomic<bool> timerStop{false};
port::Mutex timerStartMutex;

// Wakes the clients whose deadlines have come; returns the soonest deadline
// still ahead (kNone: none).
uint64_t walk(uint64_t now) {
  uint64_t soonest = kNone;
  // Events signalled in this walk: a client with several subscriptions due
  // at once is woken once.
  port::Handle signalled[kSubscriberSlots];
  int signalledCount = 0;
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription& u = subscriberTable[k];
    const uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED) continue;
    const uint64_t deadline = ld(u.deadline, std::memory_order_seq_cst);
    if (deadline == 0) continue;
    const uint64_t early = ld(u.budgetNs, std::memory_order_relaxed) / 4;
    if (deadline > now + early) {
      if (deadline < soonest) soonest = deadline;
      continue;
    }
    const int s = static_cast<int>(ld(u.stream));
    if (!validStream(s)) continue;
    port::Handle lock = ringLockOf(s);
    if (!port::lockMutex(lock, 50)) {
      // Busy: try again soon rather than hold up the others.
      if (now + 200000 < soonest) soonest = now + 200000;
      continue;
    }
    if (ld(u.magic) == SLOT_USED && ld(u.stream) == static_cast<uint32_t>(s)) {
      const port::Handle ev = ld(u.clientEvent, std::memory_order_relaxed);
      bool seen = false;
      for (int i = 0; i < signalledCount && !seen; ++i) seen = signalled[i] == ev;
      if (budgetWake(u, !seen) && !seen && signalledCount < kSubscriberSlots) signalled[signalledCount++] = ev;
    }
    port::unlockMutex(lock);
  }
  return soonest;
}

void timerThread(uintptr_t) {
  while (!timerStop.load(std::memory_order_acquire)) {
    nextWake.store(kNone, std::memory_order_seq_cst);
    const uint64_t now = port::monotonicNs();
    const uint64_t soonest = walk(now);
    // Lower nextWake to what the walk found; a deadline armed meanwhile may
    // have lowered it further (and signalled the event).
    uint64_t cur = nextWake.load(std::memory_order_seq_cst);
    while (soonest < cur && !nextWake.compare_exchange_weak(cur, soonest, std::memory_order_seq_cst)) {
    }
    const uint64_t wake = nextWake.load(std::memory_order_seq_cst);
    if (wake == kNone) {
      port::waitEvent(timerEvent.load(), port::kInfinite);
    } else {
      const uint64_t t = port::monotonicNs();
      if (wake > t) port::waitEventNs(timerEvent.load(), static_cast<int64_t>(wake - t));
    }
  }
  port::setEvent(timerEnded);
}

}  // namespace

bool budgetTimerInit() { return timerStartMutex.make(); }

bool startBudgetTimer() {
  if (timerRunning.load(std::memory_order_acquire)) return true;
  if (!timerStartMutex.valid()) return false;
  port::MutexLock hold(&timerStartMutex);
  if (timerRunning.load(std::memory_order_acquire)) return true;
  if (timerEvent.load() == port::kNullHandle) timerEvent.store(port::createEvent(nullptr));
  if (timerEnded == port::kNullHandle) timerEnded = port::createEvent(nullptr);
  if (timerEvent.load() == port::kNullHandle || timerEnded == port::kNullHandle) return false;
  timerStop.store(false, std::memory_order_release);
  nextWake.store(kNone, std::memory_order_release);
  if (!port::startThread(timerThread, 0)) return false;
  timerRunning.store(true, std::memory_order_release);
  return true;
}

void stopBudgetTimer() {
  if (!timerStartMutex.valid()) return;
  port::MutexLock hold(&timerStartMutex);
  if (!timerRunning.load(std::memory_order_acquire)) return;
  timerStop.store(true, std::memory_order_release);
  port::setEvent(timerEvent.load());
  // A timer thread that has not ended still uses its events: they stay.
  if (port::waitEvent(timerEnded, 5000) != port::kWaitSignalled) return;
  timerRunning.store(false, std::memory_order_release);
  port::closeHandle(timerEvent.exchange(port::kNullHandle));
  port::closeHandle(timerEnded);
  timerEnded = port::kNullHandle;
}

void armBudgetTimer(uint64_t deadlineNs) {
  uint64_t cur = nextWake.load(std::memory_order_seq_cst);
  while (deadlineNs < cur) {
    if (nextWake.compare_exchange_weak(cur, deadlineNs, std::memory_order_seq_cst)) {
      const port::Handle ev = timerEvent.load(std::memory_order_acquire);
      if (ev != port::kNullHandle) port::setEvent(ev);
      return;
    }
  }
}

}  // namespace qiv::streams_internal
