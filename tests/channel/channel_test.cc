// The client channel end to end: a real broker and real sessions in this
// process, real clients in this process and in child processes, over the
// real named objects. The device library is the scripted test double.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/qivclient.h"
#include "core/channel/card_books.h"
#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/support/device_double.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

test::DeviceDouble* g_device = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    test::useOwnObjectNamespace();
    g_device = new test::DeviceDouble;
    allowOwnProcessLogins(true);  // this test process is server and client at once
    char err[256];
    ASSERT_TRUE(startConnectionBroker(err, sizeof err)) << err;
  }
};

// Waits, with a generous limit, until no session of `pid` is alive.
bool sessionEnds(uint32_t pid, int timeoutMs = 10000) {
  uint64_t deadline = port::monotonicMs() + timeoutMs;
  port::Handle tick = port::createEvent(nullptr);  // only a timed wait, never set
  bool ended = false;
  while (!ended && port::monotonicMs() < deadline) {
    uint32_t pids[kMaxSessions];
    int n = liveSessionPids(pids, kMaxSessions);
    ended = true;
    for (int i = 0; i < n; ++i) ended &= pids[i] != pid;
    if (!ended) port::waitEvent(tick, 20);
  }
  port::closeHandle(tick);
  return ended;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_device->clearCalls();
    ASSERT_TRUE(sessionEnds(port::currentProcessId()));
  }
  client::Session s;
};

TEST(ChannelNames, ProcessIdIsEightUpperCaseHexDigits) {
  char name[kChannelNameSize];
  channelObjectName(1234, kChannelReq, name);
  EXPECT_STREQ(name, "ZTQIVSVR_000004D2_REQ");
  channelObjectName(1234, kChannelAck, name);
  EXPECT_STREQ(name, "ZTQIVSVR_000004D2_ACK");
  channelObjectName(0xABCDEF01u, kChannelMem, name);
  EXPECT_STREQ(name, "ZTQIVSVR_ABCDEF01_MEM");
}

TEST_F(ChannelTest, LoginIsAnsweredWithTheServerPid) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  EXPECT_EQ(s.serverPid(), port::currentProcessId());
  EXPECT_EQ(liveSessionCount(), 1);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, PrivateObjectsExistWhenTheLoginIsAnswered) {
  // A login made by hand: the moment LOG_ACK is seen, the session's block
  // must already be the one it serves: a request sent at once is answered.
  port::Handle req = port::createEvent(kLoginReqName);
  port::Handle ack = port::createEvent(kLoginAckName);
  port::Handle mem = port::createMapping(kLoginMemName, 4);
  auto* slot = static_cast<uint32_t*>(port::mapView(mem));
  *slot = port::currentProcessId();
  port::setEvent(req);
  ASSERT_EQ(port::waitEvent(ack, 10000), port::kWaitSignalled);
  EXPECT_EQ(*slot, port::currentProcessId());  // the server's pid: it is us

  char name[kChannelNameSize];
  channelObjectName(port::currentProcessId(), kChannelReq, name);
  port::Handle creq = port::createEvent(name);
  channelObjectName(port::currentProcessId(), kChannelAck, name);
  port::Handle cack = port::createEvent(name);
  channelObjectName(port::currentProcessId(), kChannelMem, name);
  port::Handle cmem = port::createMapping(name, kRequestBlockSize);
  RequestBlock b{static_cast<uint8_t*>(port::mapView(cmem))};
  b.setU16(kOffType, 9);
  b.setResult(77);
  port::setEvent(creq);
  ASSERT_EQ(port::waitEvent(cack, 10000), port::kWaitSignalled);
  EXPECT_EQ(b.result(), RES_UNKNOWN_REQUEST);
  b.setU16(kOffType, kTypeEndSession);
  port::setEvent(creq);
  ASSERT_EQ(port::waitEvent(cack, 10000), port::kWaitSignalled);

  port::unmapView(b.base);
  port::unmapView(slot);
  for (port::Handle h : {creq, cack, cmem, req, ack, mem}) port::closeHandle(h);
}

TEST_F(ChannelTest, UnknownTypesAnswer25AndTheSessionStaysOpen) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  for (uint16_t type : {8, 15, 22, 0xFFFE}) {
    int32_t result = 0;
    ASSERT_EQ(s.request(type, 0, &result), client::Status::Ok);
    EXPECT_EQ(result, RES_UNKNOWN_REQUEST) << "type " << type;
  }
  EXPECT_EQ(liveSessionCount(), 1);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, EndOfSessionLeavesResultAsWritten) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  b.setResult(-12345);
  ASSERT_EQ(s.request(kTypeEndSession, 0, nullptr), client::Status::Ok);
  EXPECT_EQ(b.result(), -12345);
  EXPECT_EQ(g_device->countOf(ORD_LAST_ERROR_TEXT), 0u);
  EXPECT_TRUE(sessionEnds(port::currentProcessId()));
  s.end();  // the channel is closed already; nothing is sent
}

TEST_F(ChannelTest, LastErrorTextSurvivesALaterSuccess) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  int32_t result = 0;

  // Before any failure the text is empty.
  std::memset(b.at(kOffErrorText), 'x', kErrorTextSize);
  b.setResult(1);
  ASSERT_EQ(s.request(0, 13, &result), client::Status::Ok);
  EXPECT_EQ(result, 1);  // left as written
  EXPECT_STREQ(reinterpret_cast<char*>(b.at(kOffErrorText)), "");

  g_device->setErrorText("card 0 is on fire");
  ASSERT_EQ(s.request(22, 0, &result), client::Status::Ok);  // 25: a failure
  g_device->setErrorText("a later text");
  g_device->setResultFor(24, 1, 1);  // family 1 subtype 0 succeeds
  ASSERT_EQ(s.request(1, 0, &result), client::Status::Ok);
  ASSERT_EQ(result, 1);
  b.setResult(1);
  ASSERT_EQ(s.request(0, 13, &result), client::Status::Ok);
  EXPECT_STREQ(reinterpret_cast<char*>(b.at(kOffErrorText)), "card 0 is on fire");
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, OverlongDeviceErrorTextIsCutTo511) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  std::string longText(2000, 'e');
  g_device->setErrorText(longText.c_str());
  RequestBlock b = s.block();
  int32_t result = 0;
  ASSERT_EQ(s.request(8, 0, &result), client::Status::Ok);
  std::memset(b.at(kOffErrorText), 'x', kErrorTextSize);
  b.setResult(1);
  ASSERT_EQ(s.request(0, 13, &result), client::Status::Ok);
  const char* text = reinterpret_cast<char*>(b.at(kOffErrorText));
  EXPECT_EQ(strnlen(text, kErrorTextSize), 511u);
  EXPECT_EQ(static_cast<char>(b.at(kOffErrorText)[512]), 'x');  // nothing written past the NUL
  g_device->setErrorText("no error");
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, SecondLoginOfALiveSessionIsRefused) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  client::Session again;
  client::LoginOptions once;
  once.refusedRetries = 0;
  EXPECT_EQ(again.login(once), client::Status::Refused);
  // The first session still serves.
  int32_t result = 0;
  ASSERT_EQ(s.request(8, 0, &result, 10000), client::Status::Ok);
  EXPECT_EQ(result, RES_UNKNOWN_REQUEST);
  EXPECT_EQ(s.end(), client::Status::Ok);
  // Once it has ended, the same process logs in again.
  ASSERT_TRUE(sessionEnds(port::currentProcessId()));
  EXPECT_EQ(again.login(), client::Status::Ok);
  EXPECT_EQ(again.end(), client::Status::Ok);
}

TEST_F(ChannelTest, RefusedLoginThenServedLogin) {
  // A login naming a process that does not exist is refused; the next login
  // is served normally.
  port::Handle req = port::createEvent(kLoginReqName);
  port::Handle ack = port::createEvent(kLoginAckName);
  port::Handle mem = port::createMapping(kLoginMemName, 4);
  auto* slot = static_cast<uint32_t*>(port::mapView(mem));
  *slot = 0x7FFFFFF0u;  // no such process
  port::setEvent(req);
  ASSERT_EQ(port::waitEvent(ack, 10000), port::kWaitSignalled);
  EXPECT_EQ(*slot, 0u);
  port::unmapView(slot);
  for (port::Handle h : {req, ack, mem}) port::closeHandle(h);

  ASSERT_EQ(s.login(), client::Status::Ok);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, TwoClientsAreServedInParallel) {
  // The device call of the child's request blocks until this test lets it
  // go; meanwhile this process's own requests are served.
  port::Handle release = port::createEvent(nullptr);
  std::atomic<int> entered{0};
  port::Handle inCall = port::createEvent(nullptr);
  g_device->onCall(263, [&](const DevArg*, int) {  // family 17 subtype 0
    entered++;
    port::setEvent(inCall);
    port::waitEvent(release, 20000);
    return 7;
  });
  test::ChildProcess child;
  ASSERT_TRUE(child.start({test::siblingProgram("qivtestclient"), "login", "req", "17", "0", "end"}));
  ASSERT_TRUE(child.waitFor("ok login"));
  ASSERT_EQ(port::waitEvent(inCall, 20000), port::kWaitSignalled);

  ASSERT_EQ(s.login(), client::Status::Ok);
  int32_t result = 0;
  ASSERT_EQ(s.request(8, 0, &result, 10000), client::Status::Ok);
  EXPECT_EQ(result, RES_UNKNOWN_REQUEST);
  EXPECT_EQ(s.end(), client::Status::Ok);

  port::setEvent(release);
  std::string line;
  ASSERT_TRUE(child.waitFor("result", &line));
  EXPECT_EQ(line, "result 7");
  EXPECT_EQ(child.wait(), 0);
  g_device->onCall(263, [](const DevArg*, int) { return 1; });
  port::closeHandle(release);
  port::closeHandle(inCall);
}

TEST_F(ChannelTest, ClientKilledMidRequestLeavesTheOthersServed) {
  port::Handle release = port::createEvent(nullptr);
  port::Handle inCall = port::createEvent(nullptr);
  g_device->onCall(263, [&](const DevArg*, int) {
    port::setEvent(inCall);
    port::waitEvent(release, 20000);
    return 1;
  });
  test::ChildProcess child;
  ASSERT_TRUE(child.start({test::siblingProgram("qivtestclient"), "login", "send", "17", "0", "hold"}));
  std::string line;
  ASSERT_TRUE(child.waitFor("ok login", &line));
  uint32_t childPid = static_cast<uint32_t>(child.pid());
  ASSERT_EQ(port::waitEvent(inCall, 20000), port::kWaitSignalled);
  child.kill(SIGKILL);
  child.wait();
  port::setEvent(release);  // the request completes for a client that is gone

  ASSERT_EQ(s.login(), client::Status::Ok);
  int32_t result = 0;
  ASSERT_EQ(s.request(15, 0, &result, 10000), client::Status::Ok);
  EXPECT_EQ(result, RES_UNKNOWN_REQUEST);
  EXPECT_EQ(s.end(), client::Status::Ok);
  // And the dead client's session ends by itself.
  EXPECT_TRUE(sessionEnds(childPid));
  g_device->onCall(263, [](const DevArg*, int) { return 1; });
  port::closeHandle(release);
  port::closeHandle(inCall);
}

TEST_F(ChannelTest, MalformedRequestsNeverCrashTheServer) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  uint32_t x = 12345;
  for (int round = 0; round < 3000; ++round) {
    for (uint32_t off = kOffArgs; off < kOffArgs + 64; off += 4) {
      x = x * 1103515245u + 12345u;
      b.setU32(off, x);
    }
    x = x * 1103515245u + 12345u;
    uint16_t type = static_cast<uint16_t>(x % 24);
    uint16_t subtype = static_cast<uint16_t>((x >> 8) % 40);
    if (type == 0 && (subtype == 10 || subtype == 12)) continue;  // card books: their own tests
    int32_t result = 0;
    ASSERT_EQ(s.request(type, subtype, &result, 10000), client::Status::Ok)
        << "type " << type << " subtype " << subtype;
  }
  EXPECT_EQ(s.end(), client::Status::Ok);
}

TEST_F(ChannelTest, KilledClientReleasesItsCardsAndOthersKeepReading) {
  // Cards of model 8; card 0 is shared with this process's client.
  g_device->onCall(ORD_CARD_INFO, [](const DevArg* a, int) {
    for (int i = 1; i < 5; ++i) *reinterpret_cast<uint32_t*>(a[i]) = 0;
    *reinterpret_cast<uint32_t*>(a[4]) = 8;
    return 1;
  });
  test::ChildProcess child;
  ASSERT_TRUE(child.start({test::siblingProgram("qivtestclient"), "login", "set", "524", "0", "req", "0",
                           "10", "set", "524", "2", "req", "0", "10", "hold"}));
  std::string line;
  ASSERT_TRUE(child.waitFor("ok login"));
  ASSERT_TRUE(child.waitFor("result", &line));
  EXPECT_EQ(line, "result 1");
  ASSERT_TRUE(child.waitFor("result", &line));
  EXPECT_EQ(line, "result 1");
  ASSERT_TRUE(child.waitFor("holding"));

  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  int32_t result = 0;
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 10, &result), client::Status::Ok);
  ASSERT_EQ(result, RES_OK);
  port::Handle ev = port::createEvent(nullptr);
  b.setU16(kOffCard, 0);
  b.setU16(kOffPort, 0);
  b.setU32(528, s.giveEvent(ev));
  ASSERT_EQ(s.request(1, 27, &result), client::Status::Ok);  // attach the event
  ASSERT_EQ(result, RES_OK);
  ASSERT_EQ(s.request(1, 15, &result), client::Status::Ok);  // start kind 1 on port 0
  ASSERT_EQ(result, RES_OK);

  g_device->clearCalls();
  uint32_t childPid = static_cast<uint32_t>(child.pid());
  child.kill(SIGKILL);
  child.wait();
  ASSERT_TRUE(sessionEnds(childPid));
  auto closes = g_device->callsOf(ORD_CARD_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args[0], 2u);
  EXPECT_EQ(cardOpenCount[0].load(), 1);
  EXPECT_EQ(cardOpenCount[2].load(), 0);

  // The stream of card 0 still reaches this client.
  std::vector<uint8_t> record(54, 0);
  record[4] = 1;  // presence
  record[20] = 0xAB;
  g_device->queueRecord(0, 0, 1, record);
  ASSERT_TRUE(g_device->signal(0, 0, 1));
  ASSERT_EQ(port::waitEvent(ev, 10000), port::kWaitSignalled);
  b.setU16(kOffCard, 0);
  b.setU16(kOffPort, 0);
  ASSERT_EQ(s.request(1, 19, &result), client::Status::Ok);  // read one record
  ASSERT_EQ(result, RES_OK);
  EXPECT_EQ(b.u8(528 + 4), 1);
  EXPECT_EQ(b.u8(528 + 20), 0xAB);

  EXPECT_EQ(s.end(), client::Status::Ok);
  ASSERT_TRUE(sessionEnds(port::currentProcessId()));
  EXPECT_EQ(cardOpenCount[0].load(), 0);
  g_device->onCall(ORD_CARD_INFO, nullptr);
  port::closeHandle(ev);
}

// Logins stepped by hand through the login seam: the broker's read of the
// slot and a session's answer are held where a test wants them.
struct LoginSteps {
  LoginStep step;
  std::atomic<uint32_t> pid;  // the login to hold
  port::Handle reached = port::createEvent(nullptr);
  port::Handle go = port::createEvent(nullptr);
  ~LoginSteps() {
    setLoginStepHook(nullptr);
    port::closeHandle(reached);
    port::closeHandle(go);
  }
};
std::atomic<LoginSteps*> g_steps{nullptr};

void holdLoginStep(LoginStep step, uint32_t pid) {
  LoginSteps* s = g_steps.load();
  if (s == nullptr || step != s->step || pid != s->pid.load()) return;
  port::setEvent(s->reached);
  port::waitEvent(s->go, 20000);
}

// The login channel's objects, for logins written by hand.
struct LoginChannel {
  port::Handle req = port::createEvent(kLoginReqName);
  port::Handle ack = port::createEvent(kLoginAckName);
  port::Handle mem = port::createMapping(kLoginMemName, 4);
  std::atomic<uint32_t>* slot = static_cast<std::atomic<uint32_t>*>(port::mapView(mem));
  ~LoginChannel() {
    port::unmapView(slot);
    for (port::Handle h : {req, ack, mem}) port::closeHandle(h);
  }
};

bool hasSession(uint32_t pid) {
  uint32_t pids[kMaxSessions];
  int n = liveSessionPids(pids, kMaxSessions);
  for (int i = 0; i < n; ++i)
    if (pids[i] == pid) return true;
  return false;
}

// Two live processes that never log in themselves: the test logs in for them.
struct StandIns {
  test::ChildProcess a, b;
  bool start() {
    for (test::ChildProcess* c : {&a, &b})
      if (!c->start({test::siblingProgram("qivtestclient"), "hold"}) || !c->waitFor("holding"))
        return false;
    return true;
  }
};

// A client that dies inside its login leaves a session that answers late:
// here the answer comes after the next client wrote its pid into the slot
// and before it set LOG_REQ. The late answer must leave the next client's pid
// in place (else the broker would read the server's own pid and start a
// session for the server itself), and the next client is served.
TEST_F(ChannelTest, ALateLoginAnswerNeverLandsOnTheNextClientsLogin) {
  StandIns clients;
  ASSERT_TRUE(clients.start());
  const uint32_t first = static_cast<uint32_t>(clients.a.pid());
  const uint32_t next = static_cast<uint32_t>(clients.b.pid());
  LoginSteps steps{LoginStep::Answer, first};
  g_steps.store(&steps);
  setLoginStepHook(holdLoginStep);
  LoginChannel login;

  login.slot->store(first);
  port::setEvent(login.req);
  ASSERT_EQ(port::waitEvent(steps.reached, 10000), port::kWaitSignalled);
  login.slot->store(next);        // the next client, once the first has given up
  port::setEvent(steps.go);       // the first session's answer now
  ASSERT_TRUE(sessionEnds(first)) << "a session nobody waits for keeps serving";
  EXPECT_EQ(login.slot->load(), next);
  EXPECT_NE(port::waitEvent(login.ack, 0), port::kWaitSignalled) << "an answer woke nobody's login";

  port::setEvent(login.req);      // the next client asks
  ASSERT_EQ(port::waitEvent(login.ack, 10000), port::kWaitSignalled);
  EXPECT_EQ(login.slot->load(), port::currentProcessId());
  EXPECT_TRUE(hasSession(next));
  EXPECT_FALSE(hasSession(port::currentProcessId())) << "a session for the server itself";
  g_steps.store(nullptr);
  clients.b.kill(SIGKILL);
  EXPECT_TRUE(sessionEnds(next));
}

// The slot holds the server's pid while an answer waits to be taken; a second
// wake-up of the broker then must not serve the server's own process (a real
// server never logs in to itself), nor take the answer away.
TEST_F(ChannelTest, TheBrokerNeverServesTheServersOwnPid) {
  StandIns clients;
  ASSERT_TRUE(clients.start());
  const uint32_t me = port::currentProcessId();
  const uint32_t other = static_cast<uint32_t>(clients.a.pid());
  allowOwnProcessLogins(false);
  LoginSteps steps{LoginStep::Read, me};
  g_steps.store(&steps);
  setLoginStepHook(holdLoginStep);
  LoginChannel login;

  login.slot->store(me);
  port::setEvent(login.req);
  ASSERT_EQ(port::waitEvent(steps.reached, 10000), port::kWaitSignalled);
  steps.pid.store(other);  // from now on the seam holds the other client's read
  port::setEvent(steps.go);
  // The broker takes logins one at a time: once it has read the next one,
  // it is done with the first.
  login.slot->store(other);
  port::setEvent(login.req);
  ASSERT_EQ(port::waitEvent(steps.reached, 10000), port::kWaitSignalled);
  EXPECT_FALSE(hasSession(me));
  EXPECT_NE(port::waitEvent(login.ack, 0), port::kWaitSignalled);
  port::setEvent(steps.go);
  ASSERT_EQ(port::waitEvent(login.ack, 10000), port::kWaitSignalled);
  EXPECT_EQ(login.slot->load(), me);
  EXPECT_TRUE(hasSession(other));
  EXPECT_FALSE(hasSession(me));
  allowOwnProcessLogins(true);
  g_steps.store(nullptr);
  clients.a.kill(SIGKILL);
  EXPECT_TRUE(sessionEnds(other));
}

// A login that gives up while its session is still being made takes its pid
// back out of the slot: the session then finds its login moved on and ends,
// instead of serving a client that no longer waits for it and refusing that
// client's next login as a second session of a live process.
TEST_F(ChannelTest, ALoginThatGaveUpLeavesNoSessionToRefuseTheNextOne) {
  const uint32_t me = port::currentProcessId();
  LoginSteps steps{LoginStep::Answer, me};
  g_steps.store(&steps);
  setLoginStepHook(holdLoginStep);
  client::LoginOptions opt;
  opt.answerTimeoutMs = 2000;  // the session is held before its answer all that time
  opt.refusedRetries = 0;
  EXPECT_EQ(s.login(opt), client::Status::NoServer);
  ASSERT_EQ(port::waitEvent(steps.reached, 10000), port::kWaitSignalled);
  port::setEvent(steps.go);
  EXPECT_TRUE(sessionEnds(me)) << "the session of a login that gave up goes on";
  g_steps.store(nullptr);
  setLoginStepHook(nullptr);
  ASSERT_EQ(s.login(opt), client::Status::Ok);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

#ifndef _WIN32
// Another process keeps the lock of this client's REQ file (a stray, or a
// debugger's stop inside a create-or-open): the session made for its login
// can't make the channel and refuses within its limit, and the logins of
// other clients are served all the while. Before, the session waited for the
// lock with the port layer's set-up lock held, and every other session with
// it; the login lock was held as long.
TEST_F(ChannelTest, AChannelFileHeldElsewhereHoldsUpOnlyItsOwnLogin) {
  const uint32_t me = port::currentProcessId();
  char req[kChannelNameSize];
  channelObjectName(me, kChannelReq, req);
  test::FlockHolder stray;
  ASSERT_TRUE(stray.hold(req));
  client::Status st = client::Status::Ok;
  std::thread held([&] {
    client::LoginOptions opt;
    opt.refusedRetries = 1;
    st = s.login(opt);
  });
  for (int i = 0; i < 3; ++i) {
    test::ChildProcess other;
    ASSERT_TRUE(other.start({test::siblingProgram("qivtestclient"), "login", "req", "8", "0", "end"}));
    std::string line;
    EXPECT_TRUE(other.waitFor("result", &line, 30000));
    EXPECT_EQ(line, "result 25");
    EXPECT_TRUE(other.waitFor("ok end", nullptr, 30000));
    EXPECT_EQ(other.wait(30000), 0);
  }
  held.join();
  EXPECT_EQ(st, client::Status::Refused);
  EXPECT_TRUE(sessionEnds(me));
  stray.release();
  ASSERT_EQ(s.login(), client::Status::Ok);
  EXPECT_EQ(s.end(), client::Status::Ok);
}
#endif

TEST(ClientLibrary, NoServerIsReportedNotHung) {
  // A namespace where no server runs.
  std::string saved = getenv("QIV_NAMESPACE");
  test::ChildProcess child;
  setenv("QIV_NAMESPACE", (saved + "empty").c_str(), 1);
  ASSERT_TRUE(child.start({test::siblingProgram("qivtestclient"), "login"}));
  setenv("QIV_NAMESPACE", saved.c_str(), 1);
  std::string line;
  ASSERT_TRUE(child.readLine(&line, 20000));
  EXPECT_EQ(line, "error login no server running");
  EXPECT_NE(child.wait(), 0);
  std::string dir = port::objectDirectory();  // <base>/<ns>/: the child's is <base>/<ns>empty
  std::error_code ec;
  std::filesystem::remove_all(dir.substr(0, dir.size() - 1) + "empty", ec);
}

// The same records, with overflows, through the real session and stream
// thread: once read one record per request, once with the batch read. Both
// runs must hand out the same bytes, marks included, and count the same
// losses.
TEST_F(ChannelTest, BatchAndOneRecordReadsHandOutTheSameRecordsAndMarks) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  const uint32_t me = port::currentProcessId();
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 10, &r), client::Status::Ok);  // model 0: kind 2 on port 0
  ASSERT_EQ(r, RES_OK);
  port::Handle ev = port::createEvent(nullptr);
  auto family2 = [&](uint16_t subtype) {
    b.setU16(kOffCard, 0);
    b.setU16(kOffPort, 0);
    EXPECT_EQ(s.request(2, subtype, &r, 10000), client::Status::Ok);
    return r;
  };
  b.setU32(528, s.giveEvent(ev));
  ASSERT_EQ(family2(6), RES_OK);  // set event

  // Queues n records at the device and waits until the stream thread has
  // handed them out: the ring holds `fillAfter` and `lostAfter` were dropped.
  auto feed = [&](uint32_t first, int n, uint16_t fillAfter, uint32_t lostAfter) {
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> rec(76, static_cast<uint8_t>(first + i));
      uint32_t presence = 1, tag = first + i;
      std::memcpy(rec.data() + 4, &presence, 4);
      std::memcpy(rec.data() + 12, &tag, 4);
      g_device->queueRecord(0, 0, 2, rec);
    }
    ASSERT_TRUE(g_device->signal(0, 0, 2));
    for (;;) {
      uint8_t count[2], capacity[2];
      ASSERT_EQ(ringFill(me, 0, 0, 2, count, capacity), RES_OK);
      uint16_t fill;
      std::memcpy(&fill, count, 2);
      if (fill >= fillAfter && lostRecords(me, 0, 0, 2) >= lostAfter) break;
      ASSERT_EQ(port::waitEvent(ev, 10000), port::kWaitSignalled);
    }
  };
  // One readRecords call for up to `max` records, or (drain) such calls
  // until the ring is empty.
  auto read = [&](uint32_t max, bool drain, std::vector<uint8_t>* out) {
    std::vector<uint8_t> buf(max * 76);
    client::RecordsRead got;
    do {
      ASSERT_EQ(s.readRecords(2, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got, 10000),
                client::Status::Ok);
      ASSERT_EQ(got.result, RES_OK);
      out->insert(out->end(), buf.begin(), buf.begin() + got.count * 76);
    } while (drain && got.count == max);
  };
  enum Path { kOneRecord, kBatch, kDirect };
  auto round = [&](Path path, std::vector<uint8_t>* out, uint32_t* lost) {
    s.useOneRecordReads(path == kOneRecord);
    s.useDirectReads(path == kDirect);
    ASSERT_EQ(family2(7), RES_OK);  // start: an empty ring, no losses
    feed(1, 600, 512, 88);          // 512 kept, 88 dropped: tag 1 marked
    read(10, false, out);           // tags 1 to 10
    feed(601, 20, 512, 98);         // 10 fit, 10 dropped: tag 11 marked
    read(7, true, out);             // the rest in turns of 7
    feed(621, 3, 3, 98);
    read(300, true, out);
    *lost = lostRecords(me, 0, 0, 2);
    ASSERT_EQ(family2(9), RES_OK);  // stop
  };
  std::vector<uint8_t> one, many, direct;
  uint32_t lostOne = 0, lostMany = 0, lostDirect = 0;
  round(kOneRecord, &one, &lostOne);
  round(kBatch, &many, &lostMany);
  round(kDirect, &direct, &lostDirect);
  EXPECT_EQ(s.batchRead(), client::BatchRead::Yes);
  EXPECT_EQ(s.directRead(), client::DirectRead::Yes);
  ASSERT_EQ(one.size(), many.size());
  EXPECT_TRUE(one == many);
  EXPECT_TRUE(direct == many);
  EXPECT_EQ(lostOne, 98u);
  EXPECT_EQ(lostMany, 98u);
  EXPECT_EQ(lostDirect, 98u);
  // 512 + 10 + 3 records, the first and the eleventh with the mark.
  ASSERT_EQ(many.size(), 525u * 76);
  auto presence = [&](size_t i) {
    uint32_t v;
    std::memcpy(&v, many.data() + i * 76 + 4, 4);
    return v;
  };
  int marks = 0;
  for (size_t i = 0; i < 525; i++) marks += (presence(i) & 0x8000) != 0;
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(presence(0), 1u | 0x8000);

  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 12, &r), client::Status::Ok);
  port::closeHandle(ev);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

// A direct client with a latency budget and filters, through the client
// library: waitRecords returns once the oldest record has waited the budget
// (woken by the server's timer for an idle stream's first record, by its own
// limit while the stream is busy), no sooner than three quarters of it; and
// only the records that pass reach the ring.
TEST_F(ChannelTest, ABudgetedFilteredDirectClientWaitsTheBudgetAndGetsWhatPasses) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 10, &r), client::Status::Ok);  // model 0: kind 2 on port 0
  ASSERT_EQ(r, RES_OK);
  port::Handle ev = port::createEvent(nullptr);
  auto family2 = [&](uint16_t subtype) {
    b.setU16(kOffCard, 0);
    b.setU16(kOffPort, 0);
    EXPECT_EQ(s.request(2, subtype, &r, 10000), client::Status::Ok);
    return r;
  };
  b.setU32(528, s.giveEvent(ev));
  ASSERT_EQ(family2(6), RES_OK);  // set event
  constexpr uint32_t kBudgetUs = 60000;
  client::RingCapacity ring;
  ASSERT_EQ(s.setLatencyBudget(2, 0, 0, kBudgetUs, &ring), client::Status::Ok);
  ASSERT_EQ(ring.result, RES_OK);
  EXPECT_EQ(ring.budgetUs, kBudgetUs);
  // Even tags only (the tag's low byte at 12).
  const filter::Entry even{12, 1, filter::kEqual, 0x01, 0x00};
  client::FilterResult f;
  ASSERT_EQ(s.setFilters(2, 0, 0, filter::kAccept, &even, 1, &f), client::Status::Ok);
  ASSERT_EQ(f.result, RES_OK);
  ASSERT_EQ(family2(7), RES_OK);  // start
  std::vector<uint8_t> buf(64 * 76);
  client::RecordsRead got;
  ASSERT_EQ(s.readRecords(2, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got, 10000), client::Status::Ok);
  ASSERT_EQ(s.directRead(), client::DirectRead::Yes);
  const client::StreamId ids[] = {{2, 0, 0}};
  uint32_t tag = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const uint64_t queued = port::monotonicNs();
    for (int i = 0; i < 2; i++) {
      ++tag;
      std::vector<uint8_t> rec(76, static_cast<uint8_t>(tag));
      uint32_t presence = 1;
      std::memcpy(rec.data() + 4, &presence, 4);
      std::memcpy(rec.data() + 12, &tag, 4);
      g_device->queueRecord(0, 0, 2, rec);
    }
    ASSERT_TRUE(g_device->signal(0, 0, 2));
    // A signal left from the last wake-up (the server's budget wake-up that
    // crossed the wait's own time limit) does not end the wait early.
    if (round == 1) {
      // Once the record that passes is in the ring (the ring's answer counts
      // it), so that a wait that took the signal would find it at once.
      client::RingCapacity now;
      for (int i = 0; i < 10000 && now.count == 0; i++) {
        ASSERT_EQ(s.setRingCapacity(2, 0, 0, 0, &now), client::Status::Ok);
        if (now.count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(now.count, 1u);
      port::setEvent(ev);
    }
    bool ready = false;
    // Woken for the record that passes, not before three quarters of the
    // budget, within the tolerance after it.
    for (int waits = 0; waits < 20; waits++) {
      ASSERT_EQ(s.waitRecords(ev, ids, 1, kBudgetUs / 1000 + 2000, &ready), client::Status::Ok);
      ASSERT_EQ(s.readRecords(2, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got, 10000),
                client::Status::Ok);
      if (got.count > 0) break;
    }
    const uint64_t waited = port::monotonicNs() - queued;
    ASSERT_EQ(got.count, 1u);
    uint32_t gotTag;
    std::memcpy(&gotTag, buf.data() + 12, 4);
    EXPECT_EQ(gotTag, tag);  // the even one of the two
    EXPECT_GE(waited, uint64_t{kBudgetUs} * 750 - 1000000);
    EXPECT_LE(waited, uint64_t{kBudgetUs} * 1000 + 2000000000ull);
  }
  EXPECT_EQ(lostRecords(port::currentProcessId(), 0, 0, 2), 0u);
  ASSERT_EQ(s.queryFilters(2, 0, 0, &f), client::Status::Ok);
  EXPECT_EQ(f.filtered, 3u);
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 12, &r), client::Status::Ok);
  port::closeHandle(ev);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

// Stamps end to end: the records of one ring, with an overflow, read in
// turns directly from the stamped mapping, through the stamped batch read and
// through the one-record read. Each record read with a stamp has exactly the
// stamp the server's ring holds for it, taken between the test's queueing of
// the records and their landing in the ring, in order; the one-record read
// has none. The server's clock turns a stamp into the wall time of now.
TEST_F(ChannelTest, EveryPathHandsOutARecordWithTheStampTheServerGaveIt) {
  ASSERT_EQ(s.login(), client::Status::Ok);
  const uint32_t me = port::currentProcessId();
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 10, &r), client::Status::Ok);  // model 0: kind 2 on port 0
  ASSERT_EQ(r, RES_OK);
  port::Handle ev = port::createEvent(nullptr);
  auto family2 = [&](uint16_t subtype) {
    b.setU16(kOffCard, 0);
    b.setU16(kOffPort, 0);
    EXPECT_EQ(s.request(2, subtype, &r, 10000), client::Status::Ok);
    return r;
  };
  b.setU32(528, s.giveEvent(ev));
  ASSERT_EQ(family2(6), RES_OK);  // set event
  ASSERT_EQ(family2(7), RES_OK);  // start
  // Mapped (version 2) before the records come.
  std::vector<uint8_t> buf(600 * 76);
  std::vector<uint64_t> stamps(600);
  client::RecordsRead got;
  ASSERT_EQ(s.readRecords(2, 0, 0, buf.data(), 76, stamps.data(), &got, 10000), client::Status::Ok);
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.stamped);
  EXPECT_EQ(s.directRead(), client::DirectRead::Yes);

  const uint64_t queued = port::monotonicNs();
  for (uint32_t tag = 1; tag <= 600; tag++) {
    std::vector<uint8_t> rec(76, static_cast<uint8_t>(tag));
    uint32_t presence = 1;
    std::memcpy(rec.data() + 4, &presence, 4);
    std::memcpy(rec.data() + 12, &tag, 4);
    g_device->queueRecord(0, 0, 2, rec);
  }
  ASSERT_TRUE(g_device->signal(0, 0, 2));
  for (;;) {
    uint8_t count[2], capacity[2];
    ASSERT_EQ(ringFill(me, 0, 0, 2, count, capacity), RES_OK);
    uint16_t fill;
    std::memcpy(&fill, count, 2);
    if (fill >= 512 && lostRecords(me, 0, 0, 2) >= 88) break;
    ASSERT_EQ(port::waitEvent(ev, 10000), port::kWaitSignalled);
  }
  const uint64_t landed = port::monotonicNs();

  // The server's own books: the stamp of each record in the ring, by tag.
  std::vector<uint64_t> truth(601, 0);
  for (int k = 0; k < kSubscriberSlots; k++) {
    Subscription snap;
    snapshotSubscription(k, &snap);
    if (snap.magic != SLOT_USED || snap.clientPid != me || snap.kind != 2) continue;
    StreamSlot slot;
    snapshotStreamSlot(static_cast<int>(snap.stream), &slot);
    ASSERT_TRUE(port::lockMutex(slot.ringLock, 10000));
    const Subscription& u = subscriberTable[k];
    for (int32_t i = 0; i < u.capacity; i++) {
      uint32_t tag;
      uint64_t stamp;
      std::memcpy(&tag, u.records + static_cast<size_t>(i) * u.slotBytes + 12, 4);
      std::memcpy(&stamp, u.stamps + static_cast<size_t>(i) * u.stampStride, 8);
      if (tag >= 1 && tag <= 600) truth[tag] = stamp;
    }
    port::unlockMutex(slot.ringLock);
  }

  struct Turn {
    const char* path;
    bool direct, oneRecord;
    uint32_t records;
  };
  const Turn turns[] = {{"direct", true, false, 10}, {"stamped batch read", false, false, 100},
                        {"one-record read", false, true, 5}, {"direct again", true, false, 600}};
  uint32_t expectTag = 1, stampedRecords = 0;
  uint64_t last = 0;
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.path);
    s.useDirectReads(t.direct);
    s.useOneRecordReads(t.oneRecord);
    std::fill(stamps.begin(), stamps.end(), 0xEEEE);
    ASSERT_EQ(s.readRecords(2, 0, 0, buf.data(), t.records * 76, stamps.data(), &got, 10000), client::Status::Ok);
    ASSERT_EQ(got.result, RES_OK);
    EXPECT_EQ(got.stamped, !t.oneRecord);
    for (uint32_t i = 0; i < got.count; i++) {
      uint32_t tag;
      std::memcpy(&tag, buf.data() + i * 76 + 12, 4);
      ASSERT_EQ(tag, expectTag++);
      if (t.oneRecord) {
        EXPECT_EQ(stamps[i], 0u);
        continue;
      }
      ASSERT_EQ(stamps[i], truth[tag]) << "tag " << tag;
      EXPECT_GE(stamps[i], queued);
      EXPECT_LE(stamps[i], landed);
      EXPECT_GE(stamps[i], last);
      last = stamps[i];
      stampedRecords++;
    }
  }
  EXPECT_EQ(expectTag, 513u);  // the 512 the ring kept
  EXPECT_EQ(stampedRecords, 507u);

  client::ServerClock clock;
  ASSERT_EQ(s.serverClock(&clock, 10000), client::Status::Ok);
  ASSERT_EQ(clock.result, RES_OK);
  EXPECT_LE(clock.stampAtStart, queued);
  EXPECT_LE(landed, clock.stampNow);
  const int64_t off = static_cast<int64_t>(clock.wallOf(port::monotonicNs()) - port::wallClockNs());
  EXPECT_LT(off < 0 ? -off : off, 1000000000);
  EXPECT_EQ(clock.wallOf(0), 0u);

  ASSERT_EQ(family2(9), RES_OK);  // stop
  b.setU16(kOffCard, 0);
  ASSERT_EQ(s.request(0, 12, &r), client::Status::Ok);
  port::closeHandle(ev);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

}  // namespace
}  // namespace qiv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qiv::ServerEnvironment);
  return RUN_ALL_TESTS();
}
