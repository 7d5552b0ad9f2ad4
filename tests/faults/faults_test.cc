// Faults that only show over a long run, each provoked many times against a
// real qivserverd: refused attaches, clients that die holding gifts and
// on-demand subscriptions, a client that outlives a crashed server, a clean
// stop, and a flood of logins.
#include <algorithm>
#include <cstring>

#include "client/qivclient.h"
#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "tests/faults/fault_server.h"

namespace qiv::test {
namespace {

constexpr int kGoneWithinMs = 2000;  // what a dead client leaves is gone within this
// After a burst of clients (the chaos test holds the server to kGoneWithinMs
// per round; a sanitizer build under a parallel test run needs more).
constexpr int kSettleMs = 15000;

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useOwnObjectNamespace(); }

  // One request of the test's own session; its result.
  int32_t call(uint16_t type, uint16_t subtype, uint16_t card, uint16_t port, uint32_t at528 = 0) {
    RequestBlock b = session.block();
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, port);
    b.setU32(528, at528);
    int32_t r = -1;
    EXPECT_EQ(session.request(type, subtype, &r, 30000), client::Status::Ok);
    return r;
  }
  uint32_t giftsOf(uint32_t pid) {
    auto b = serverStatus();
    return static_cast<uint32_t>(std::count(b->giftGivers, b->giftGivers + b->giftCount, pid));
  }

  FaultServer server;
  client::Session session;
};

TEST_F(FaultsTest, GiftsThatNothingHoldsAreReleased) {
  server.start();
  ASSERT_EQ(session.login(), client::Status::Ok);
  const uint32_t me = port::currentProcessId();
  port::Handle ev = port::createEvent(nullptr);
  ASSERT_EQ(call(0, 10, 0, 0), RES_OK);  // card 0, model 32: kind 1 on ports 0 to 3

  // Refused attaches (no kind-1 stream on port 9), more than the inbox holds.
  for (int i = 0; i < 1030; ++i)
    ASSERT_EQ(call(1, 27, 0, 9, session.giveEvent(ev)), RES_NOT_OPEN) << "attach " << i;
  ASSERT_EQ(call(1, 27, 0, 0, session.giveEvent(ev)), RES_OK);
  ASSERT_EQ(call(1, 15, 0, 0), RES_OK);
  EXPECT_TRUE(pollUntil([&] { return giftsOf(me) == 1; }, kGoneWithinMs));

  // A pass-through card (3, model 255): the device holds the event until the
  // client closes the card.
  ASSERT_EQ(call(0, 10, 3, 0), RES_OK);
  ASSERT_EQ(call(1, 27, 3, 0, session.giveEvent(ev)), RES_OK);
  EXPECT_TRUE(pollUntil([&] { return giftsOf(me) == 2; }, kGoneWithinMs));
  ASSERT_EQ(call(0, 12, 3, 0), RES_OK);
  EXPECT_TRUE(pollUntil([&] { return giftsOf(me) == 1; }, kGoneWithinMs));

  // Clients that die between giving and attaching, and one that dies with a
  // pass-through event set.
  std::vector<std::unique_ptr<ChildProcess>> dead;
  dead.push_back(startClient({"login", "give", "528", "give", "532", "hold"}));
  dead.push_back(startClient({"login", "set", "524", "3", "req", "0", "10", "set", "526", "0", "give", "528",
                              "req", "1", "27", "hold"}));
  for (auto& c : dead) {
    ASSERT_TRUE(c && c->waitFor("holding", nullptr, 30000));
    c->kill(SIGKILL);
    c->wait();
  }
  for (auto& c : dead) {
    uint32_t pid = static_cast<uint32_t>(c->pid());
    EXPECT_TRUE(pollUntil([&] { return nothingOf(*serverStatus(), pid); }, kGoneWithinMs)) << pid;
  }
  EXPECT_EQ(giftsOf(me), 1u);
  port::closeHandle(ev);
}

TEST_F(FaultsTest, OnDemandSubscriptionsOfClientsThatNeverOpenedTheCardEndWithThem) {
  server.start();
  ASSERT_EQ(session.login(), client::Status::Ok);
  ASSERT_EQ(call(0, 10, 2, 0), RES_OK);  // the card stays open all along
  uint32_t baseline = 0;  // the holder's own subscriptions, once published
  ASSERT_TRUE(pollUntil(
      [&] {
        auto b = serverStatus();
        baseline = b->subscriptionCount;
        return b->cardRecordCount == 1 && baseline > 0;
      },
      kSettleMs));

  // 300 clients start card 2's on-demand kind-7 stream; most end their
  // session, every tenth dies with the stream started.
  constexpr int kClients = 300, kAtOnce = 10;
  for (int first = 0; first < kClients; first += kAtOnce) {
    std::vector<std::unique_ptr<ChildProcess>> batch;
    for (int i = first; i < first + kAtOnce; ++i) {
      bool dies = i % 10 == 9;
      batch.push_back(startClient({"login", "set", "524", "2", "set", "526", "0", "req", "7", "10",
                                   dies ? "hold" : "end"}));
      ASSERT_TRUE(batch.back());
    }
    for (auto& c : batch) {
      std::string line;
      ASSERT_TRUE(c->waitFor("result", &line, 30000));
      EXPECT_EQ(line, "result 1");
      c->kill(SIGKILL);
      c->wait();
    }
  }
  uint32_t sessions = 0, subscriptions = 0;
  EXPECT_TRUE(pollUntil(
      [&] {
        auto b = serverStatus();
        sessions = b->sessionCount;
        subscriptions = b->subscriptionCount;
        return sessions == 1 && subscriptions == baseline;
      },
      kSettleMs))
      << sessions << " session(s), " << subscriptions << " subscription(s), " << baseline << " expected";
  // A newcomer still gets its own subscription, and the stream is made anew.
  EXPECT_EQ(call(7, 10, 2, 0), RES_OK);
  EXPECT_TRUE(pollUntil([&] { return serverStatus()->subscriptionCount == baseline + 1; }, kSettleMs));
}

TEST_F(FaultsTest, ANewSessionNeverServesARequestLeftForACrashedServer) {
  server.start();
  client::Session old;  // outlives the server that served it
  ASSERT_EQ(old.login(), client::Status::Ok);
  server.kill();
  // A request the dead server never took: REQ stays signalled on the
  // channel; and an answer the client never took: ACK too.
  old.block().setResult(100);
  int32_t r = 0;
  EXPECT_EQ(old.request(100, 0, &r, 5000), client::Status::ServerGone);
  char name[kChannelNameSize];
  channelObjectName(port::currentProcessId(), kChannelReq, name);
  port::Handle req = port::createEvent(name);
  channelObjectName(port::currentProcessId(), kChannelAck, name);
  port::Handle ack = port::createEvent(name);
  port::setEvent(ack);

  server.start();
  ASSERT_EQ(session.login(), client::Status::Ok);  // the same channel objects
  // Neither is left: the stale request was not served (that would set ACK
  // within the wait), and no answer waits for a request never made.
  EXPECT_EQ(port::waitEvent(req, 0), port::kWaitTimeout);
  EXPECT_EQ(port::waitEvent(ack, 1000), port::kWaitTimeout);
  port::closeHandle(req);
  port::closeHandle(ack);
  std::vector<int32_t> answers = {call(8, 0, 0, 0), call(1, 19, 0, 0), call(1, 15, 0, 0)};
  EXPECT_EQ(answers, (std::vector<int32_t>{RES_UNKNOWN_REQUEST, RES_STREAM_STATE, RES_NOT_OPEN}));
  EXPECT_EQ(session.end(), client::Status::Ok);
}

TEST_F(FaultsTest, ClientsKilledAfterTheirSessionsEndedLeaveNoObjects) {
  server.start();
  // Each ends its session by hand (an end request it does not wait for), so it
  // still holds its channel objects and its event, and dies before it closes
  // them: only the server's sweep can remove them. They are many, all ended
  // and still running at once, and then all killed.
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(startClient({"login", "give", "528", "send", "65535", "0", "hold"}));
    ASSERT_TRUE(clients.back());
  }
  std::vector<uint32_t> pids;
  for (auto& c : clients) {
    ASSERT_TRUE(c->waitFor("holding", nullptr, 60000));
    pids.push_back(static_cast<uint32_t>(c->pid()));
  }
  ASSERT_TRUE(pollUntil([] { return serverStatus()->sessionCount == 0; }, 60000));
  for (auto& c : clients) {
    c->kill(SIGKILL);
    c->wait();
  }
  std::vector<std::string> prefixes;
  for (uint32_t pid : pids) {
    char channel[kChannelNameSize];
    channelObjectName(pid, kChannelReq, channel);
    prefixes.push_back(std::string(channel, 18));  // "ZTQIVSVR_%08X_"
    prefixes.push_back("#ev." + std::to_string(pid) + ".");
  }
  std::string left;
  EXPECT_TRUE(pollUntil(
      [&] {
        left.clear();
        for (const std::string& o : namespaceObjects())
          for (const std::string& p : prefixes)
            if (o.rfind(p, 0) == 0) left += " " + o;
        return left.empty();
      },
      15000))  // the sweep runs every 5 s
      << "left:" << left;
}

TEST_F(FaultsTest, ACleanStopLeavesOnlyTheRunningLock) {
  // Nothing in this test makes objects of its own in the namespace: what is
  // there comes from the server and its clients.
  server.start();
  auto dies = startClient({"login", "set", "524", "0", "req", "0", "10", "set", "526", "0", "give", "528",
                           "req", "1", "27", "req", "1", "15", "repeat", "20", "1", "19", "give", "528",
                           "req", "7", "9", "req", "7", "10", "set", "524", "3", "req", "0", "10",
                           "give", "528", "req", "1", "27", "hold"});
  auto ends = startClient({"login", "set", "524", "1", "req", "0", "10", "set", "526", "0", "give", "528",
                           "req", "1", "27", "req", "1", "15", "give", "532", "end"});
  ASSERT_TRUE(dies && dies->waitFor("holding", nullptr, 30000));
  ASSERT_TRUE(ends && ends->waitFor("ok end", nullptr, 30000));
  ends->wait();
  // The status block is published every 100 ms: a block that lists the dying
  // client's cards is one published after its logins, so its "no session" later
  // is not an old block's.
  const uint32_t diesPid = static_cast<uint32_t>(dies->pid());
  ASSERT_TRUE(pollUntil(
      [&] {
        auto st = serverStatus();
        for (uint32_t i = 0; i < st->cardRecordCount; ++i)
          if (st->cards[i].clientPid == diesPid) return true;
        return false;
      },
      kSettleMs));
  dies->kill(SIGKILL);
  dies->wait();
  ASSERT_TRUE(pollUntil(
      [] {
        auto st = serverStatus();
        return st->sessionCount == 0 && st->cardRecordCount == 0;
      },
      kSettleMs));

  const uint32_t serverPid = server.pid();
  int st = server.stop();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);  // also the leak check's verdict in sanitizer builds
  EXPECT_EQ(namespaceObjects(), std::vector<std::string>{"DADEZOZEV_MUTEX_SERVERISRUNNING.lock"})
      << "server " << serverPid << ", client that died " << dies->pid() << ", client that ended "
      << ends->pid() << ", this test " << getpid();
}

// qivctl's output: stdout, and the message it prints on failure with --json.
int qivctl(const std::vector<std::string>& args, std::vector<std::string>* lines) {
  return runQivctl(args, lines);
}

TEST_F(FaultsTest, AnOpenWithoutSubscriptionsIsVisible) {
  server.start();
  // Sixteen holders of card 0 (model 32: sixteen streams each) take every
  // subscription place; a seventeenth still opens the card.
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (int i = 0; i < 17; ++i) {
    holders.push_back(startClient({"login", "set", "524", "0", "req", "0", "10", "hold"}));
    ASSERT_TRUE(holders.back() && holders.back()->waitFor("holding", nullptr, 30000));
  }
  const uint32_t last = static_cast<uint32_t>(holders.back()->pid());
  ASSERT_TRUE(pollUntil([] { return serverStatus()->cardRecordCount == 17; }, kSettleMs));
  auto st = serverStatus();
  for (uint32_t i = 0; i < st->cardRecordCount; ++i)
    EXPECT_EQ(st->cards[i].unsubscribed, st->cards[i].clientPid == last ? 16 : 0) << st->cards[i].clientPid;

  std::vector<std::string> lines;
  EXPECT_EQ(qivctl({"status"}, &lines), 0);
  std::string expect = "  card 0 held by pid " + std::to_string(last) + ", with no subscription to 16 of its streams";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(expect, 0) == 0; }), 1);
  lines.clear();
  EXPECT_NE(qivctl({"--json", "dump", "0", "0", "1", "--count", "1"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("no subscription place left"), std::string::npos) << lines.back();
}

// One login and end of the test's own session; the status block shows each
// (it changes: the publisher goes on).
::testing::AssertionResult loginShows(client::Session& s) {
  const uint32_t me = port::currentProcessId();
  auto shows = [&](bool in) {
    return pollUntil(
        [&] {
          auto b = serverStatus();
          bool found = false;
          for (uint32_t i = 0; i < b->sessionCount; ++i) found |= b->sessions[i] == me;
          return b->magic == kStatusMagic && found == in;
        },
        kGoneWithinMs);
  };
  const client::Status st = s.login();
  if (st != client::Status::Ok) return ::testing::AssertionFailure() << "login: " << client::statusText(st);
  if (!shows(true)) return ::testing::AssertionFailure() << "the status block does not show the session";
  s.end();
  if (!shows(false)) return ::testing::AssertionFailure() << "the status block still shows the session";
  return ::testing::AssertionSuccess();
}

// Waits until a sweep removed a leftover made now (an object file nobody set
// up), logging in and out meanwhile: each leftover gone is a sweep that went
// on past whatever is held.
::testing::AssertionResult sweptWhileLoggingIn(client::Session& s, const std::string& leftover) {
  if (!makeUnfinishedObject(leftover)) return ::testing::AssertionFailure() << "cannot make " << leftover;
  const uint64_t deadline = port::monotonicMs() + kSettleMs;  // a sweep every 5 s
  while (objectExists(leftover)) {
    if (port::monotonicMs() >= deadline) return ::testing::AssertionFailure() << leftover << " was never swept";
    ::testing::AssertionResult r = loginShows(s);
    if (!r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing only
  }
  return ::testing::AssertionSuccess();
}

// A stray process of the user holds the lock of a channel file nobody uses
// for longer than the sweep interval: logins keep working, the status block
// keeps changing, and the sweeps go on past it (two leftovers made one after
// the other are swept while it is held). Before, the first sweep waited for
// that lock with the port layer's set-up lock held: from then on no session
// could make its channel and every login answered "no server running".
TEST_F(FaultsTest, AStrayLockOnAChannelFileStopsNoLoginAndNoSweep) {
  server.start();
  FlockHolder stray;
  ASSERT_TRUE(stray.hold("ZTQIVSVR_0000FFFF_REQ"));
  for (const char* leftover : {"ZTQIVSVR_0000FFF0_REQ", "ZTQIVSVR_0000FFF1_REQ"})
    ASSERT_TRUE(sweptWhileLoggingIn(session, leftover));
  EXPECT_TRUE(objectExists("ZTQIVSVR_0000FFFF_REQ"));  // passed by, not waited for
  stray.release();
  EXPECT_TRUE(pollUntil([] { return !objectExists("ZTQIVSVR_0000FFFF_REQ"); }, kSettleMs));
}

// A client stopped (SIGSTOP, as a debugger's stop) inside the create-or-open
// of its own channel object, during its login, with that object's lock held.
// Beside it, clients log in and stream, the sweeps go on, the status block
// changes; continued, it finishes its own login. Before, it held the login
// lock all the while (other logins failed after 10 s), and the server's next
// sweep waited for its object's lock, holding up every new session.
TEST_F(FaultsTest, AClientStoppedInsideItsLoginHoldsUpOnlyItsOwnLogin) {
  server.start();
  auto stopped = startClient({"stop-in-channel-open", "login", "req", "8", "0", "end"});
  ASSERT_TRUE(stopped && stopped->waitFor("ok stop-in-channel-open", nullptr, 30000));
  ASSERT_TRUE(waitStopped(stopped->pid(), 30000));

  std::vector<std::unique_ptr<ChildProcess>> dumps;
  for (int i = 0; i < 3; ++i) {
    dumps.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(dumps.back()->start({siblingProgram("qivctl"), "dump", std::to_string(i % 3), "0", "1", "--count", "50"}));
  }
  ASSERT_TRUE(sweptWhileLoggingIn(session, "ZTQIVSVR_0000FFF0_REQ"));
  for (auto& d : dumps) {
    const int st = d->wait(60000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_TRUE(waitStopped(stopped->pid(), 0));  // it never went on meanwhile

  stopped->kill(SIGCONT);
  std::string line;
  ASSERT_TRUE(stopped->waitFor("ok login", &line, 30000));
  ASSERT_TRUE(stopped->waitFor("result", &line, 30000));
  EXPECT_EQ(line, "result 25");
  EXPECT_TRUE(stopped->waitFor("ok end", nullptr, 30000));
  EXPECT_EQ(stopped->wait(30000), 0);
}

// Stopped while it holds the login lock, waiting for its answer: the others
// pass by it (the next lock file of the row) and log in and stream; once it
// goes on, it logs in or fails by itself, and leaves nothing behind.
TEST_F(FaultsTest, AClientStoppedWhileItsLoginWaitsHoldsUpOnlyItsOwnLogin) {
  server.start();
  auto stopped = startClient({"stop-after-post", "login", "req", "8", "0", "end"});
  ASSERT_TRUE(stopped && stopped->waitFor("ok stop-after-post", nullptr, 30000));
  ASSERT_TRUE(waitStopped(stopped->pid(), 30000));

  std::vector<std::unique_ptr<ChildProcess>> dumps;
  for (int i = 0; i < 3; ++i) {
    dumps.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(dumps.back()->start({siblingProgram("qivctl"), "dump", std::to_string(i), "0", "1", "--count", "50"}));
  }
  for (auto& d : dumps) {
    const int st = d->wait(60000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_TRUE(waitStopped(stopped->pid(), 0));  // it never went on meanwhile

  stopped->kill(SIGCONT);
  std::string line;
  ASSERT_TRUE(stopped->readLine(&line, 30000));
  if (line.rfind("ok login", 0) == 0) {
    EXPECT_TRUE(stopped->waitFor("result", &line, 30000));
    EXPECT_EQ(line, "result 25");
  } else {
    EXPECT_EQ(line.rfind("error login", 0), 0u) << line;
  }
  const int st = stopped->wait(30000);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_TRUE(pollUntil([] { return serverStatus()->sessionCount == 0; }, kSettleMs));
}

TEST_F(FaultsTest, ThreeHundredClientsLoggingInAtOnceAreAllServed) {
  server.start();
  // Logins are served one at a time; each client waits for the others', and
  // for the server's answer to its own, as long as a slow (sanitizer) build
  // may need: three hundred sanitized processes starting at once on two
  // cores can keep the server from answering within the 3 s a client
  // normally gives it. Under ThreadSanitizer three
  // hundred instrumented clients polling the login lock on two cores starve
  // each other for minutes: there the flood is a hundred, which still keeps
  // the broker and many new sessions busy at once.
#if defined(__SANITIZE_THREAD__)
  constexpr int kClients = 100;
#else
  constexpr int kClients = 300;
#endif
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(startClient({"login-wait", "120000", "req", "8", "0", "end"}));
    ASSERT_TRUE(clients.back());
  }
  int served = 0;
  std::string failure;  // the first client's line that is not an answer
  for (auto& c : clients) {
    std::string line;
    while (c->readLine(&line, 60000) && line.rfind("ok login", 0) == 0) {}
    if (line == "result 25") ++served;
    else if (failure.empty()) failure = line;
    c->wait(30000);
  }
  EXPECT_EQ(served, kClients) << failure;
  EXPECT_TRUE(pollUntil([] { return serverStatus()->sessionCount == 0; }, kSettleMs));
}

}  // namespace
}  // namespace qiv::test
