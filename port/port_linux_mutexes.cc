// Mutexes: the process-local mutex behind a handle (a futex word), and the
// named "is running" mutex (record locks on a lock file).
//
// Invariants:
//   - A local mutex's owner and depth change only in its owner thread; the
//     state word alone is shared (0 free, 1 locked, 2 locked and maybe waited
//     for), and an unlock wakes a waiter only from state 2.
//   - Every holder of a running mutex keeps a read lock on byte 0 of its lock
//     file; a creator checks and takes byte 0 only under a write lock on
//     byte 1, so of two racing creators exactly one sees "not held".
//   - The lock file is never removed: a newcomer must always find the
//     holder's locks.
#include "port/port_linux_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace qiv::port::linux_internal {
namespace {

bool mutexLock(LocalMutex* m, int timeoutMs) {
  uint32_t me = currentThreadId();
  if (m->owner.load(std::memory_order_relaxed) == me) {
    ++m->depth;
    return true;
  }
  uint32_t c = 0;
  if (!m->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    int64_t deadline = monotonicNowNs() + int64_t{timeoutMs} * 1000000;
    while (m->state.exchange(2, std::memory_order_acquire) != 0) {
      timespec ts;
      if (timeoutMs != kInfinite && !timeLeft(deadline, &ts)) return false;
      futex(&m->state, FUTEX_WAIT_PRIVATE, 2, timeoutMs == kInfinite ? nullptr : &ts);
    }
  }
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  return true;
}

void mutexUnlock(LocalMutex* m) {
  if (m->owner.load(std::memory_order_relaxed) != currentThreadId()) return;
  if (--m->depth > 0) return;
  m->owner.store(0, std::memory_order_relaxed);
  if (m->state.exchange(0, std::memory_order_release) == 2)
    futex(&m->state, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// ---- Running mutex lock files. ----------------------------------------------------
// Byte 0: every holder keeps a read lock on it. Byte 1: a short write lock that
// serialises creators, so exactly one of two racing creators sees "not held".
int openLockFile(const char* name, bool create) {
  char path[kMaxPathLen + 16];
  if (!validName(name)) return -1;
  int n = snprintf(path, sizeof path, "%s.lock", name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return -1;
  int fd = openObjectFile(path, O_RDWR | (create ? O_CREAT : 0));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  if (fd >= 0 && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  return fd;
}

}  // namespace

bool rangeLock(int fd, int cmd, short type, off_t start) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  while (fcntl(fd, cmd, &fl) != 0)
    if (errno != EINTR) return false;
  return true;
}

namespace {

bool byteZeroHeld(int fd) {  // some handle, in any process, holds the read lock
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Reads "pid start" from the lock file; true when it names a live process.
bool readRunningPid(int fd, uint32_t* pid) {
  char buf[64] = {};
  unsigned p = 0;
  unsigned long long start = 0;
  if (pread(fd, buf, sizeof buf - 1, 0) <= 0 || sscanf(buf, "%u %llu", &p, &start) != 2) return false;
  *pid = p;
  return p != 0 && processStartTime(p) == start;
}

}  // namespace

// Writes this process into the lock file unless it names another live holder,
// or (clear) empties it if it names us. Requires the byte-1 lock.
void writeRunningPid(int fd, bool clear) {
  uint32_t pid = 0;
  bool named = readRunningPid(fd, &pid);
  uint32_t me = static_cast<uint32_t>(getpid());
  // Best effort: the pid is information only; the locks decide who holds.
  if (clear && named && pid == me) {
    if (ftruncate(fd, 0) != 0) return;
  } else if (!clear && (!named || pid == me)) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%u %llu\n", me, static_cast<unsigned long long>(selfStart()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, n, 0) != n) return;
  }
}

}  // namespace qiv::port::linux_internal

namespace qiv::port {

using namespace linux_internal;

// ---- Mutexes. ----------------------------------------------------------------------
Handle createMutex() {
  Object* o = new (std::nothrow) Object(kMutexObj);
  return o == nullptr ? kNullHandle : installOrDestroy(o);
}

bool lockMutex(Handle mutex, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return false;
  Ref r(mutex, kMutexObj);
  return r && mutexLock(&r->mutex, timeoutMs);
}

void unlockMutex(Handle mutex) {
  Ref r(mutex, kMutexObj);
  if (r) mutexUnlock(&r->mutex);
}

// ---- Running mutex. ----------------------------------------------------------------
Handle createRunningMutex(const char* name, bool* alreadyHeld) {
  int fd = openLockFile(name, true);
  if (fd < 0) return kNullHandle;
  bool held = false;
  bool ok = rangeLock(fd, F_OFD_SETLKW, F_WRLCK, 1);
  if (ok) {
    held = byteZeroHeld(fd);
    ok = rangeLock(fd, F_OFD_SETLK, F_RDLCK, 0);
    if (ok) writeRunningPid(fd, false);
    rangeLock(fd, F_OFD_SETLK, F_UNLCK, 1);
  }
  Object* o = ok ? new (std::nothrow) Object(kRunningObj) : nullptr;
  if (o == nullptr) {
    close(fd);  // drops our read lock too
    return kNullHandle;
  }
  o->fd = fd;
  if (alreadyHeld != nullptr) *alreadyHeld = held;
  return installOrDestroy(o);
}

bool runningMutexHeld(const char* name, uint32_t* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  int fd = openLockFile(name, false);
  if (fd < 0) return false;
  bool held = byteZeroHeld(fd);
  uint32_t pid = 0;
  if (held && holderPid != nullptr && readRunningPid(fd, &pid)) *holderPid = pid;
  close(fd);
  return held;
}

}  // namespace qiv::port
