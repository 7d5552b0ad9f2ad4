// The login answer does not say whose login it answers. A client killed inside
// its login leaves an answer that may reach the next client; that client must
// keep waiting for its own answer instead of sending a request that no session
// serves. The stand-in server is a child process, so the server holds the
// client's request block as a process of its own, as qivserverd does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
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
constexpr int32_t kServedMark = 1234;

// The child: answers the login once for a client that died (no channel of the
// asking client exists yet), then as a session does, then serves one request
// and the end of the session.
[[noreturn]] void standInServer() {
  port::Handle req = port::createEvent(kLoginReqName);
  port::Handle ack = port::createEvent(kLoginAckName);
  port::Handle mem = port::createMapping(kLoginMemName, kLoginSlotSize);
  auto* slot = mem ? static_cast<std::atomic<uint32_t>*>(port::mapView(mem)) : nullptr;
  if (!req || !ack || !slot || port::waitEvent(req, kWaitMs) != port::kWaitSignalled) _exit(10);
  const uint32_t client = slot->load();
  slot->store(port::currentProcessId());  // the answer to a login that died
  port::setEvent(ack);
  timespec pause{0, 200 * 1000000L};  // lets the client take that answer first
  nanosleep(&pause, nullptr);

  test::StandInChannel c;
  if (!c.openEvents(client)) _exit(11);
  while (port::waitEvent(c.req, 0) == port::kWaitSignalled) {}
  if (!c.openBlock(client)) _exit(11);
  slot->store(port::currentProcessId());  // this client's own answer
  port::setEvent(ack);
  for (int served = 0; served < 2; ++served) {
    if (port::waitEvent(c.req, kWaitMs) != port::kWaitSignalled) _exit(12);
    if (c.block.type() != kTypeEndSession) c.block.setResult(kServedMark);
    port::setEvent(c.ack);
  }
  _exit(0);
}

TEST(Login, AnAnswerLeftByALoginThatDiedIsNotTakenAsOurs) {
  test::useOwnObjectNamespace();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) standInServer();

  client::Session s;
  client::LoginOptions opt;
  opt.answerTimeoutMs = kWaitMs;
  ASSERT_EQ(s.login(opt), client::Status::Ok);
  EXPECT_EQ(s.serverPid(), static_cast<uint32_t>(child));
  int32_t result = 0;
  // Without the check the request would go out before the session made the
  // channel quiet, and its answer would never come.
  EXPECT_EQ(s.request(9, 0, &result, kWaitMs), client::Status::Ok);
  EXPECT_EQ(result, kServedMark);
  EXPECT_EQ(s.end(kWaitMs), client::Status::Ok);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qiv
