// Threads, processes and the clock: starting a thread, who we are, when a
// process started (the identity that a reused pid can't fake), the monotonic
// clock, and the signals by which the user asks a program to stop.
//
// Invariants:
//   - processStartTime is 0 exactly when no such process runs (an ended,
//     unreaped one included); a start at tick 0 reads as 1.
//   - A started thread owns its Starter and frees it before it runs.
//   - The stop signals' handler is installed with SA_RESTART: a call it
//     interrupts goes on instead of failing with EINTR.
#include "port/port_linux_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace qiv::port {

using namespace linux_internal;

bool linux_internal::timeLeft(int64_t deadlineNs, timespec* out) {
  int64_t rem = deadlineNs - monotonicNowNs();
  if (rem <= 0) return false;
  out->tv_sec = rem / 1000000000;
  out->tv_nsec = rem % 1000000000;
  return true;
}

namespace {

struct Starter {
  ThreadMain fn;
  uintptr_t arg;
};

void* threadTrampoline(void* p) {
  Starter st = *static_cast<Starter*>(p);
  delete static_cast<Starter*>(p);
  st.fn(st.arg);
  return nullptr;
}

}  // namespace

// ---- Threads and processes. --------------------------------------------------------
bool startThread(ThreadMain fn, uintptr_t arg) {
  Starter* st = new (std::nothrow) Starter{fn, arg};
  if (fn == nullptr || st == nullptr) {
    delete st;
    return false;
  }
  pthread_attr_t attr;
  pthread_t t;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool ok = pthread_create(&t, &attr, threadTrampoline, st) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete st;
  return ok;
}

uint32_t currentThreadId() {
  thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t processStartTime(uint32_t pid) {
  char path[32], buf[1024];
  if (pid == 0 || pid > 0x7FFFFFFF) return 0;
  snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "pid (comm) state ..." where comm may hold anything: fields count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;  // ended, not yet reaped
  for (int field = 3; field <= 22; ++field) {  // p ends on the space before field 22
    p = strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  uint64_t ticks = strtoull(p + 1, nullptr, 10);
  return ticks == 0 ? 1 : ticks;  // 0 means "no such process"; a start at tick 0 reads as 1
}

bool processStopped(uint32_t pid) {
  char path[32], buf[1024];
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  return p != nullptr && p[1] == ' ' && (p[2] == 'T' || p[2] == 't');
}

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNowNs() / 1000000); }

uint64_t monotonicNs() {
  const int64_t ns = monotonicNowNs();
  return ns > 0 ? static_cast<uint64_t>(ns) : 1;
}

uint64_t wallClockNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- Stop signals. ----------------------------------------------------------------
bool catchStopSignals(StopHandler handler) {
  if (handler == nullptr) return false;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  bool ok = sigaction(SIGINT, &sa, nullptr) == 0;
  return sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
}

void ignoreStopSignals() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

}  // namespace qiv::port
