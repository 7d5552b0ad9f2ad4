// Stop requests between a requester and a server in this process, over the
// real named events: the server's answer decides what the requester reports,
// an answer left from an earlier request is never taken for the new one, and
// a server that takes no requests is reported as not answering.
#include <gtest/gtest.h>

#include <atomic>

#include "client/server_status.h"
#include "core/channel/channel.h"
#include "core/channel/stop_request.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

// kLeave: closes the running mutex and says nothing, as the desktop program
// does before its clean stop.
enum class Mode { kAccept, kRefuse, kIgnore, kLeave };
std::atomic<Mode> g_mode{Mode::kIgnore};
std::atomic<int> g_requests{0};
std::atomic<port::Handle> g_running{port::kNullHandle};

void onRequest(void*) {  // on the stop requests' thread
  ++g_requests;
  switch (g_mode.load()) {
    case Mode::kAccept: acceptStopRequest(); break;
    case Mode::kRefuse: refuseStopRequest(); break;
    case Mode::kIgnore: break;
    case Mode::kLeave: port::closeHandle(g_running.exchange(port::kNullHandle)); break;
  }
}

// This process holds the running mutex, as a server does, and takes stop
// requests (once for the whole program: the thread lives with the process).
class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool held = true;
    g_running = port::createRunningMutex(kServerRunningMutexName, &held);
    ASSERT_NE(g_running.load(), port::kNullHandle);
    ASSERT_FALSE(held);
    static const bool started = startStopRequests(onRequest, nullptr);
    ASSERT_TRUE(started);
    g_requests = 0;
  }
  void TearDown() override {
    if (port::Handle h = g_running.exchange(port::kNullHandle)) port::closeHandle(h);
  }
};

TEST(StopRequestWithoutServer, SaysNoServer) {
  uint32_t pid = 1;
  EXPECT_EQ(requestServerStop(10000, 10000, &pid), StopAnswer::kNoServer);
  EXPECT_EQ(pid, 0u);
}

// The server's own process can't end here: a taken request shows as a
// server that has not ended within the (short) end limit.
TEST_F(StopRequest, TheServersAnswerIsTheRequestersAnswer) {
  const struct {
    Mode mode;
    StopAnswer answer;
  } cases[] = {
      {Mode::kRefuse, StopAnswer::kRefused},
      {Mode::kAccept, StopAnswer::kNotEnded},
      {Mode::kIgnore, StopAnswer::kNoAnswer},
      {Mode::kRefuse, StopAnswer::kRefused},
  };
  int asked = 0;
  for (const auto& c : cases) {
    g_mode = c.mode;
    uint32_t pid = 0;
    EXPECT_EQ(requestServerStop(c.mode == Mode::kIgnore ? 1000 : 10000, 200, &pid), c.answer)
        << "mode " << static_cast<int>(c.mode);
    EXPECT_EQ(pid, port::currentProcessId());
    EXPECT_EQ(g_requests.load(), ++asked);  // each request reached the server once
  }
}

TEST_F(StopRequest, AnAnswerNobodyTookIsNotTheNextRequestsAnswer) {
  refuseStopRequest();  // as for a requester that gave up before the answer came
  g_mode = Mode::kAccept;
  EXPECT_EQ(requestServerStop(10000, 200, nullptr), StopAnswer::kNotEnded);
  acceptStopRequest();
  g_mode = Mode::kRefuse;
  EXPECT_EQ(requestServerStop(10000, 200, nullptr), StopAnswer::kRefused);
}

TEST_F(StopRequest, AServerGivingUpItsRunningMutexIsTakenAsEnding) {
  g_mode = Mode::kLeave;
  uint32_t pid = 0;
  EXPECT_EQ(requestServerStop(10000, 200, &pid), StopAnswer::kNotEnded);
  EXPECT_EQ(pid, port::currentProcessId());
  EXPECT_FALSE(port::runningMutexHeld(kServerRunningMutexName, nullptr));
}

}  // namespace
}  // namespace qiv

int main(int argc, char** argv) {
  qiv::test::useOwnObjectNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
