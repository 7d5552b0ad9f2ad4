// The stop signals: SIGINT and SIGTERM call the program's handler instead of
// ending it, every time; a blocking read that the signal interrupts goes on
// (SA_RESTART) instead of failing with EINTR; a worker that ignores them is
// not touched by them.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::kLimitMs;

volatile sig_atomic_t g_calls = 0;
volatile sig_atomic_t g_lastSignal = 0;
void onStop(int sig) {
  g_calls = g_calls + 1;
  g_lastSignal = sig;
}

// Puts SIGINT's and SIGTERM's dispositions back as they were, so that the
// handler of one test can't end up in another.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_lastSignal = 0;
    sigaction(SIGINT, nullptr, &oldInt_);
    sigaction(SIGTERM, nullptr, &oldTerm_);
  }
  void TearDown() override {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// One line of /proc/self/task/<tid>/<file>, "" when it can't be read.
std::string taskLine(uint32_t tid, const char* file, const char* prefix) {
  char path[64], line[256];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/%s", tid, file);
  FILE* f = std::fopen(path, "r");
  std::string found;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) {
      found = line;
      break;
    }
  if (f != nullptr) std::fclose(f);
  return found;
}

// Waits up to kLimitMs for `done`, looking again each millisecond.
template <typename F>
bool waitFor(F done) {
  for (uint64_t until = monotonicMs() + kLimitMs; !done();) {
    if (monotonicMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(StopSignalsTest, EachStopSignalCallsTheHandlerEveryTime) {
  EXPECT_FALSE(catchStopSignals(nullptr));
  ASSERT_TRUE(catchStopSignals(onStop));
  int calls = 0;
  for (int sig : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(raise(sig), 0);  // the handler has run when raise returns
    EXPECT_EQ(g_calls, ++calls);
    EXPECT_EQ(g_lastSignal, sig);
  }
}

// A thread blocks in read() on an empty pipe; the signal is delivered to it
// there; then a byte arrives. With SA_RESTART the read goes on and returns
// the byte; without it, it would have failed with EINTR at the signal.
TEST_F(StopSignalsTest, ABlockingReadGoesOnAfterTheSignal) {
  ASSERT_TRUE(catchStopSignals(onStop));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<uint32_t> readerTid{0};
  std::atomic<pthread_t> reader{};
  ssize_t got = 0;
  int err = 0;
  char byte = 0;
  std::thread t([&] {
    reader.store(pthread_self());
    readerTid.store(currentThreadId());
    got = read(fds[0], &byte, 1);
    err = errno;
  });
  ASSERT_TRUE(waitFor([&] { return readerTid.load() != 0; }));
  uint32_t tid = readerTid.load();
  // In read() now: /proc names the system call the thread is blocked in.
  std::string inRead = std::to_string(SYS_read) + " ";
  bool blocked = waitFor([&] { return taskLine(tid, "syscall", "").rfind(inRead, 0) == 0; });
  if (!blocked) {  // don't leave the thread blocked
    (void)!write(fds[1], "x", 1);
    t.join();
  }
  ASSERT_TRUE(blocked) << "the reader never blocked in read()";
  ASSERT_EQ(pthread_kill(reader.load(), SIGINT), 0);
  // Delivered once the thread no longer has it pending (SIGINT is bit 1), or
  // has ended (its read failed at the signal).
  bool delivered = waitFor([&] {
    std::string pending = taskLine(tid, "status", "SigPnd:");
    return pending.empty() || (std::stoull(pending.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) == 0;
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  t.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(got, 1) << "read failed: " << std::strerror(err);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_lastSignal, SIGINT);
}

TEST_F(StopSignalsTest, IgnoredStopSignalsChangeNothing) {
  ASSERT_TRUE(catchStopSignals(onStop));
  ignoreStopSignals();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(g_calls, 0);  // and the process still runs
}

}  // namespace
}  // namespace qiv::port
