// A request whose wait for its answer ran out of time may still be served:
// the server answers it late, writing the block and setting ACK. The next
// request must neither be sent while the server still serves the old one nor
// take the late ACK as its own answer (after which every request would read
// the answer of the one before it). The stand-in server is a child process
// that holds its first request until the test lets it go, and fails when a
// request reaches it while it serves another, or when an end never comes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "client/qivclient.h"
#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "port/port.h"
#include "tests/client/stand_in_channel.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

constexpr int kWaitMs = 10000;
constexpr const char* kLetGoName = "late-answer-let-go";   // the test: answer the first request
constexpr const char* kAnsweredName = "late-answer-given";  // the server: it answered late
constexpr int32_t kFirstAnswer = 77;
constexpr uint32_t kOffMark = 528;  // a request's mark; the answer is the mark + 1000
constexpr uint32_t kHeldMark = 99;  // a later request the server holds until let go

[[noreturn]] void slowServer() {
  port::Handle req = port::createEvent(kLoginReqName);
  port::Handle ack = port::createEvent(kLoginAckName);
  port::Handle mem = port::createMapping(kLoginMemName, kLoginSlotSize);
  port::Handle letGo = port::createEvent(kLetGoName);
  port::Handle answered = port::createEvent(kAnsweredName);
  auto* slot = mem ? static_cast<std::atomic<uint32_t>*>(port::mapView(mem)) : nullptr;
  if (!req || !ack || !slot || !letGo || !answered) _exit(10);
  if (port::waitEvent(req, kWaitMs) != port::kWaitSignalled) _exit(10);
  test::StandInChannel c;
  if (!c.open(slot->load())) _exit(11);
  slot->store(port::currentProcessId());
  port::setEvent(ack);
  const port::Handle creq = c.req, cack = c.ack;
  const RequestBlock b = c.block;

  // The first request: served long after the client stopped waiting.
  if (port::waitEvent(creq, kWaitMs) != port::kWaitSignalled) _exit(12);
  if (port::waitEvent(letGo, kWaitMs) != port::kWaitSignalled) _exit(12);
  // A request sent meanwhile would have written the block under this one.
  const bool sentOver = port::waitEvent(creq, 0) == port::kWaitSignalled;
  b.setResult(kFirstAnswer);
  port::setEvent(cack);
  port::setEvent(answered);
  if (sentOver) _exit(13);

  for (;;) {
    if (port::waitEvent(creq, kWaitMs) != port::kWaitSignalled) _exit(14);
    if (b.type() == kTypeEndSession) {
      port::setEvent(cack);
      _exit(0);
    }
    const uint32_t mark = b.u32(kOffMark);
    if (mark == kHeldMark && port::waitEvent(letGo, kWaitMs) != port::kWaitSignalled) _exit(15);
    b.setResult(static_cast<int32_t>(mark + 1000));
    port::setEvent(cack);
  }
}

TEST(LateAnswer, TheRequestAfterATimeOutGetsItsOwnAnswer) {
  test::useOwnObjectNamespace();
  port::Handle answered = port::createEvent(kAnsweredName);
  port::Handle letGo = port::createEvent(kLetGoName);
  ASSERT_TRUE(answered && letGo);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) slowServer();

  client::Session s;
  client::LoginOptions opt;
  opt.answerTimeoutMs = kWaitMs;
  ASSERT_EQ(s.login(opt), client::Status::Ok);
  int32_t result = 0;
  s.block().setU32(kOffMark, 1);
  EXPECT_EQ(s.request(9, 0, &result, 50), client::Status::Timeout);
  // The server still serves it: the next request waits for that answer and,
  // within its own short limit, sends nothing.
  EXPECT_EQ(s.request(9, 0, &result, 50), client::Status::Timeout);

  port::setEvent(letGo);
  ASSERT_EQ(port::waitEvent(answered, kWaitMs), port::kWaitSignalled);
  for (uint32_t mark : {7u, 8u, 9u}) {
    s.block().setU32(kOffMark, mark);
    result = 0;
    EXPECT_EQ(s.request(9, 0, &result, kWaitMs), client::Status::Ok);
    EXPECT_EQ(result, static_cast<int32_t>(mark + 1000)) << "a request read the answer of another";
  }
  // An end that runs out of time over a request still served is not taken
  // back: the server gets to it after the late answer, and ends the session.
  s.block().setU32(kOffMark, kHeldMark);
  EXPECT_EQ(s.request(9, 0, &result, 50), client::Status::Timeout);
  EXPECT_EQ(s.end(50), client::Status::Timeout);
  port::setEvent(letGo);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  port::closeHandle(answered);
  port::closeHandle(letGo);
}

}  // namespace
}  // namespace qiv
