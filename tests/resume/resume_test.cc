// Sessions that resume by themselves, end to end: a real qivserverd on the
// simulated device library, killed and started again, and resuming clients
// (qivresumeclient) that stream all along. Each client says what it sees on
// its standard output; the server's status block says what the server holds.
// Runs on Linux and, through the same code, under wine.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "client/qivclient.h"
#include "core/channel/channel_names.h"
#include "core/channel/status.h"
#include "tests/faults/fault_server.h"

namespace qiv::test {
namespace {

constexpr int kLongMs = 60000;  // generous: sanitizer builds, wine, a busy machine
// A client back "within about a second" of what kept it: well inside its
// 60 s resume limit, with room for sanitizer builds and wine.
constexpr int kBackWithinMs = 10000;

// A resuming client, with every line it printed kept.
class Client {
 public:
  ~Client() {
    if (go_ != port::kNullHandle) port::closeHandle(go_);
  }
  // The steps; "wait" in them waits for go().
  bool start(const std::vector<std::string>& steps) {
    static int made = 0;
    goName_ = "resume-test-go-" + std::to_string(++made);
    go_ = port::createEvent(goName_.c_str());
    std::vector<std::string> argv = {siblingProgram("qivresumeclient")};
    for (const std::string& s : steps) {
      argv.push_back(s);
      if (s == "wait") argv.push_back(goName_);
    }
    return go_ != port::kNullHandle && p_.start(argv);
  }
  void go() { port::setEvent(go_); }
  // Reads until a line starting with prefix comes (true), or the time is up.
  bool waitFor(const std::string& prefix, int timeoutMs = kLongMs) {
    for (size_t i = looked_; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0) {
        looked_ = i + 1;
        return true;
      }
    looked_ = lines_.size();
    uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
    std::string l;
    for (;;) {
      uint64_t now = port::monotonicMs();
      if (now >= deadline || !p_.readLine(&l, static_cast<int>(deadline - now))) return false;
      lines_.push_back(l);
      looked_ = lines_.size();
      if (l.rfind(prefix, 0) == 0) return true;
    }
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // The first line that begins with `prefix` ("" when none does).
  std::string line(const std::string& prefix) const {
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
  std::string all() const {
    std::string out;
    for (const std::string& l : lines_) out += "  | " + l + "\n";
    return out;
  }
  uint32_t pid() const { return static_cast<uint32_t>(p_.pid()); }
  ChildProcess& process() { return p_; }

 private:
  ChildProcess p_;
  std::vector<std::string> lines_;
  size_t looked_ = 0;
  std::string goName_;
  port::Handle go_ = port::kNullHandle;
};

// What the server holds for one client, as the status block shows it: card
// records, subscriptions (card, port, kind, started, ring size) and events.
struct Books {
  std::multiset<uint16_t> cards;
  std::multiset<std::tuple<uint16_t, uint16_t, uint32_t, uint16_t, int32_t>> subscriptions;
  uint32_t gifts = 0;
  bool operator==(const Books& o) const {
    return cards == o.cards && subscriptions == o.subscriptions && gifts == o.gifts;
  }
};

Books booksOf(const StatusBlock& b, uint32_t pid) {
  Books out;
  for (uint32_t i = 0; i < b.cardRecordCount; ++i)
    if (b.cards[i].clientPid == pid) out.cards.insert(b.cards[i].card);
  for (uint32_t i = 0; i < b.subscriptionCount; ++i) {
    const StatusSubscription& s = b.subscriptions[i];
    if (s.clientPid == pid) out.subscriptions.insert({s.card, s.port, s.kind, s.started, s.capacity});
  }
  out.gifts = static_cast<uint32_t>(std::count(b.giftGivers, b.giftGivers + b.giftCount, pid));
  return out;
}

std::string describe(const Books& k) {
  std::string s = "cards";
  for (uint16_t c : k.cards) s += " " + std::to_string(c);
  s += "; subscriptions";
  for (const auto& [card, port, kind, started, capacity] : k.subscriptions)
    s += " (" + std::to_string(card) + "," + std::to_string(port) + "," + std::to_string(kind) + "," +
         std::to_string(started) + "," + std::to_string(capacity) + ")";
  return s + "; gifts " + std::to_string(k.gifts);
}

bool sessionResumed(const StatusBlock& b, uint32_t pid) {
  for (uint32_t i = 0; i < b.sessionCount; ++i)
    if (b.sessions[i] == pid) return b.sessionResumed[i] != 0;
  return false;
}

bool hasSession(const StatusBlock& b, uint32_t pid) {
  for (uint32_t i = 0; i < b.sessionCount; ++i)
    if (b.sessions[i] == pid) return true;
  return false;
}

class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useOwnObjectNamespace(); }
  void SetUp() override { useDeviceConfig("rate all 200\n"); }  // a pace wine keeps up with

  // Waits until the status block shows `want` for each client.
  bool booksBecome(std::vector<Client>& clients, const std::vector<Books>& want, std::string* why) {
    bool same = pollUntil(
        [&] {
          auto b = serverStatus();
          if (b->magic != kStatusMagic) return false;
          for (size_t i = 0; i < clients.size(); ++i)
            if (!(booksOf(*b, clients[i].pid()) == want[i])) return false;
          return true;
        },
        kLongMs);
    if (!same) {
      auto b = serverStatus();
      for (size_t i = 0; i < clients.size(); ++i)
        *why += "client " + std::to_string(clients[i].pid()) + " wants " + describe(want[i]) + "\n   has " +
                describe(booksOf(*b, clients[i].pid())) + "\n";
    }
    return same;
  }

  FaultServer server;
};

#ifndef _WIN32
// The ring mappings the server made for a client (ZTQIVSVR_<pid>_RING_...)
// that are still in the namespace: those of a killed server go once no
// client holds them any more.
int ringObjectsOf(uint32_t pid) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "ZTQIVSVR_%08X_RING_", pid);
  int n = 0;
  for (const std::string& o : namespaceObjects()) n += o.rfind(prefix, 0) == 0;
  return n;
}
#endif

// Eight clients stream from three cards, with events, ring sizes and wake
// fills; the server is killed and started again. Every client carries on by
// itself with the same books, is told of each stream's gap once, and the
// new server counts eight resumed sessions. Most clients read their mapped
// rings directly, some waiting through waitRecords; those drop the killed
// server's mappings and read the new server's (mapped by the resume); the
// rest read through requests.
TEST_F(ResumeTest, EightStreamingClientsCarryOnAfterTheServerIsKilled) {
  server.start();
  constexpr int kClients = 8;
  struct Mode {
    bool direct;       // reads take records from the mapped rings
    bool waitRecords;  // waits through Session::waitRecords, else on the event itself
  };
  const Mode modes[4] = {{true, false}, {true, true}, {false, false}, {true, true}};
  std::vector<Client> clients(kClients);
  std::vector<int> streamsOf(kClients);
  for (int i = 0; i < kClients; ++i) {
    const Mode& m = modes[i % 4];
    const std::string card = std::to_string(i % 3);
    std::vector<std::string> steps = {"login", "60000", "open", card, "ring", card, "0", "1", "2048",
                                      "stream", card, "0", "1", "stream", card, "0", "4", "fill", card, "0",
                                      "4", "4", "attach", card, "0", "3"};
    if (!m.direct) steps.push_back("requests");
    if (m.waitRecords) steps.push_back("waitrecords");
    for (const char* step : {"run", "1", "wait", "end"}) steps.push_back(step);
    streamsOf[i] = 2;
    ASSERT_TRUE(clients[i].start(steps));
  }
  const std::string readPath[2] = {"direct unknown", "direct yes"};  // as requests, as mapped rings
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i].waitFor("streaming " + readPath[modes[i % 4].direct])) << clients[i].all();
#ifndef _WIN32
  // The two started streams of each direct client are read from mappings.
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(ringObjectsOf(clients[i].pid()), modes[i % 4].direct ? 2 : 0) << clients[i].all();
#endif

  std::vector<Books> before(kClients);
  ASSERT_TRUE(pollUntil(
      [&] {
        auto b = serverStatus();
        for (int i = 0; i < kClients; ++i) {
          before[i] = booksOf(*b, clients[i].pid());
          if (before[i].subscriptions.empty() || before[i].gifts != 3) return false;  // the ring, both starts
        }
        return true;
      },
      kLongMs));

  server.kill();
  const uint64_t restart = port::monotonicMs();
  server.start();
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i].waitFor("carried on " + readPath[modes[i % 4].direct])) << clients[i].all();
  const uint64_t carriedOn = port::monotonicMs() - restart;
  RecordProperty("all_carried_on_ms", static_cast<int>(carriedOn));

  for (int i = 0; i < kClients; ++i) {
    // Each stream's gap once, on either path; both were started, so what
    // they lost is not known.
    EXPECT_EQ(clients[i].count("gap "), streamsOf[i]) << clients[i].all();
    EXPECT_EQ(clients[i].count("gap card " + std::to_string(i % 3) + " port 0 kind 1 unknown"), 1);
    EXPECT_EQ(clients[i].count("state serving resumes 1 gone 0 changed 0 refused 0 unrestored 0"), 1)
        << clients[i].all();
    EXPECT_EQ(clients[i].count("lost "), 0) << clients[i].all();
    // Every read, directly or through requests, before and after the resume,
    // had the server's stamps, in order per stream.
    unsigned stamped = 0, unstamped = 1, misordered = 1, afterResume = 0;
    EXPECT_EQ(std::sscanf(clients[i].line("stamps ").c_str(), "stamps stamped %u unstamped %u misordered %u after-resume %u",
                          &stamped, &unstamped, &misordered, &afterResume),
              4)
        << clients[i].all();
    EXPECT_GT(stamped, 0u);
    EXPECT_EQ(unstamped, 0u) << clients[i].all();
    EXPECT_EQ(misordered, 0u) << clients[i].all();
    EXPECT_GT(afterResume, 0u) << clients[i].all();
#ifndef _WIN32
    // The killed server's mappings are gone; the new server's are read.
    EXPECT_EQ(ringObjectsOf(clients[i].pid()), modes[i % 4].direct ? 2 : 0) << clients[i].all();
#endif
  }
  std::string why;
  EXPECT_TRUE(booksBecome(clients, before, &why)) << why;
  // The status block is published now and then: a snapshot may show the
  // restored books before the notes that came after them.
  auto b = serverStatus();
  EXPECT_TRUE(pollUntil(
      [&] {
        b = serverStatus();
        return b->resumedSessions == static_cast<uint32_t>(kClients) &&
               std::all_of(clients.begin(), clients.end(), [&](Client& c) { return sessionResumed(*b, c.pid()); });
      },
      kLongMs))
      << "resumed sessions " << b->resumedSessions;

  for (Client& c : clients) {
    c.go();
    EXPECT_TRUE(c.waitFor("ok end")) << c.all();
    EXPECT_EQ(c.process().wait(kLongMs), 0);
  }
  EXPECT_TRUE(pollUntil(
      [&] {
        auto s = serverStatus();
        return std::all_of(clients.begin(), clients.end(), [&](Client& c) { return nothingOf(*s, c.pid()); });
      },
      kLongMs));
}

// A stream that was stopped and read empty before the server went lost
// nothing: the first read after the resume says so (a gap of 0), whether the
// session read it from its mapped ring or through requests.
TEST_F(ResumeTest, AStreamStoppedAndReadEmptyLostNothing) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "mapped ring" : "requests");
    server.start();
    Client c;
    std::vector<std::string> steps = {"login", "60000", "open", "0", "stream", "0", "0", "1"};
    if (!direct) steps.push_back("requests");
    for (const char* step : {"run", "0", "stop", "0", "0", "1", "drain", "0", "0", "1", "wait", "read", "0", "0",
                             "1", "end"})
      steps.push_back(step);
    ASSERT_TRUE(c.start(steps));
    ASSERT_TRUE(c.waitFor(std::string("streaming direct ") + (direct ? "yes" : "unknown"))) << c.all();
    ASSERT_TRUE(c.waitFor("result 1")) << c.all();
    ASSERT_TRUE(c.waitFor("drained ")) << c.all();
    server.kill();
    server.start();
    ASSERT_TRUE(c.waitFor("state serving resumes 1")) << c.all();
    c.go();
    ASSERT_TRUE(c.waitFor("read ")) << c.all();
    EXPECT_EQ(c.count("read 0 gap 0"), 1) << c.all();
    EXPECT_TRUE(c.waitFor("ok end")) << c.all();
    EXPECT_EQ(c.process().wait(kLongMs), 0);
    server.kill();
  }
}

// The in-flight request fails once with "server gone", and the library does
// not send it again: the setting it carried is not in the new server.
TEST_F(ResumeTest, ARequestInFlightFailsOnceAndIsNotSentAgain) {
  useDeviceConfig("rate all 200\nslow 31 60000\n");  // family 1 subtype 6 takes a minute
  port::Handle inDevice = port::createEvent("devsim.slow.31");  // set as the slow call begins
  ASSERT_NE(inDevice, port::kNullHandle);
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "stream", "0", "0", "1", "set32", "524", "0", "set32",
                       "528", "4660", "inflight", "1", "6", "run", "1", "set32", "524", "0", "req", "1", "0",
                       "print32", "528", "end"}));
  ASSERT_TRUE(c.waitFor("sent 1 6")) << c.all();
  // The server took it and is in the device call: it is in flight.
  ASSERT_EQ(port::waitEvent(inDevice, kLongMs), port::kWaitSignalled);
  port::closeHandle(inDevice);
  server.kill();
  server.start();
  ASSERT_TRUE(c.waitFor("inflight server gone")) << c.all();
  ASSERT_TRUE(c.waitFor("carried on")) << c.all();
  ASSERT_TRUE(c.waitFor("u32 528 ")) << c.all();
  EXPECT_EQ(c.count("u32 528 0"), 1) << c.all();  // a setting sent again would read 4660
  EXPECT_EQ(c.count("inflight "), 1);
  EXPECT_EQ(c.count("sent 1 6"), 1) << c.all();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}

// An open whose answer came only after its caller stopped waiting still
// opened the card: the next request waits for that late answer (and reads its
// own), and the books keep the card, so the next server opens it again.
TEST_F(ResumeTest, AnOpenAnsweredLateIsInTheBooks) {
  useDeviceConfig("rate all 200\nslow 181 300\nslow 177 300\n");  // the open and device information
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "set32", "524", "0", "timedreq", "0", "10", "20", "set32", "540", "0",
                       "req", "0", "11", "print32", "540", "wait", "end"}));
  ASSERT_TRUE(c.waitFor("error request no answer in time")) << c.all();
  ASSERT_TRUE(c.waitFor("result 1")) << c.all();
  ASSERT_TRUE(c.waitFor("u32 540 32")) << c.all();  // its own answer, not the open's
  server.kill();
  server.start();
  ASSERT_TRUE(c.waitFor("state serving resumes 1 gone 0 changed 0 refused 0 unrestored 0")) << c.all();
  Books k;
  EXPECT_TRUE(pollUntil(
      [&] {
        k = booksOf(*serverStatus(), c.pid());
        return k.cards == std::multiset<uint16_t>{0};
      },
      kLongMs))
      << describe(k);
  c.go();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}

// A server that comes back with other cards: card 1 is gone, card 2 is of
// another model. Only card 0 is opened again; the client is told which.
TEST_F(ResumeTest, OnlyTheSameCardsAreOpenedAgain) {
  useDeviceConfig("rate all 200\ncard 0 32\ncard 1 16\ncard 2 8\n");
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "open", "1", "open", "2", "stream", "0", "0", "1",
                       "stream", "1", "0", "1", "stream", "2", "0", "1", "run", "1", "wait", "end"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  server.kill();
  useDeviceConfig("rate all 200\ncard 0 32\ncard 2 16\n", "other");
  server.start();
  ASSERT_TRUE(c.waitFor("carried on")) << c.all();
  EXPECT_EQ(c.count("state serving resumes 1 gone 2 changed 4 refused 0 unrestored 0"), 1) << c.all();
  EXPECT_EQ(c.count("lost card 1 port 0 kind 1"), 1) << c.all();
  EXPECT_EQ(c.count("lost card 2 port 0 kind 1"), 1) << c.all();
  EXPECT_EQ(c.count("gap card 0 port 0 kind 1 unknown"), 1) << c.all();
  Books k;
  EXPECT_TRUE(pollUntil(
      [&] {
        k = booksOf(*serverStatus(), c.pid());
        return k.cards == std::multiset<uint16_t>{0} && k.gifts == 1;
      },
      kLongMs))
      << describe(k);
  c.go();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}

// No server comes back: the resume gives up at its limit, calls answer
// "server gone", and the client ends cleanly.
TEST_F(ResumeTest, AServerThatNeverComesBackEndsTheResumeAtItsLimit) {
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "1500", "open", "0", "stream", "0", "0", "1", "run", "1", "req", "0", "11",
                       "end"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  server.kill();
  ASSERT_TRUE(c.waitFor("state lost")) << c.all();
  ASSERT_TRUE(c.waitFor("state gaveup")) << c.all();
  ASSERT_TRUE(c.waitFor("gave up")) << c.all();
  ASSERT_TRUE(c.waitFor("error request server gone")) << c.all();
  ASSERT_TRUE(c.waitFor("error end server gone")) << c.all();
  EXPECT_EQ(c.process().wait(kLongMs), 0);
#ifndef _WIN32
  const std::string channel = "ZTQIVSVR_" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", c.pid());
    return std::string(b);
  }();
  for (const std::string& o : namespaceObjects()) {
    EXPECT_NE(o.rfind(channel, 0), 0u) << o;
    EXPECT_NE(o.rfind("#ev." + std::to_string(c.pid()) + ".", 0), 0u) << o;
  }
#endif
}

// The server that came back dies too while the client restores its session
// there (its card opens slowly); the third server gets it all.
TEST_F(ResumeTest, ASecondCrashDuringTheResumeIsResumedToo) {
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "ring", "0", "0", "1", "1024", "stream", "0", "0", "1",
                       "run", "1", "wait", "end"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  std::vector<Books> before(1);
  // A snapshot of the status block that has the stream started: one published
  // between the gift and the start would never match the restored books.
  ASSERT_TRUE(pollUntil(
      [&] {
        before[0] = booksOf(*serverStatus(), c.pid());
        return before[0].gifts == 1 && before[0].subscriptions.count({0, 0, 1, 1, 1024}) == 1;
      },
      kLongMs))
      << describe(before[0]);
  server.kill();
  useDeviceConfig("rate all 200\nslow 181 5000\n", "slow");  // the card's open takes 5 s
  server.start();
  ASSERT_TRUE(c.waitFor("state restoring")) << c.all();
  // Logged in there: the restore is under way (in the slow open).
  ASSERT_TRUE(pollUntil([&] { return hasSession(*serverStatus(), c.pid()); }, kLongMs));
  server.kill();
  useDeviceConfig("rate all 200\n", "fast");
  server.start();
  ASSERT_TRUE(c.waitFor("carried on")) << c.all();
  EXPECT_EQ(c.count("state serving"), 1) << c.all();
  EXPECT_GE(c.count("state lost"), 2) << c.all();
  EXPECT_EQ(c.count("gap card 0 port 0 kind 1 unknown"), 1) << c.all();
  ASSERT_TRUE(pollUntil([&] { return booksOf(*serverStatus(), c.pid()) == before[0]; }, kLongMs))
      << describe(booksOf(*serverStatus(), c.pid())) << " wanted " << describe(before[0]);
  // Counted once, by the third server (a later snapshot than the books').
  uint32_t resumed = 0;
  EXPECT_TRUE(pollUntil([&] { return (resumed = serverStatus()->resumedSessions) == 1u; }, kLongMs)) << resumed;
  c.go();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}

// A session destroyed while it waits for a server does not resume later:
// the client's next session is a plain new one, holding nothing.
TEST_F(ResumeTest, ASessionDestroyedWhileWaitingForAServerNeverResumes) {
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "stream", "0", "0", "1", "run", "0", "await", "lost",
                       "destroy", "plain-login", "hold"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  server.kill();
  ASSERT_TRUE(c.waitFor("ok destroyed")) << c.all();
  server.start();
  ASSERT_TRUE(c.waitFor("ok plain-login")) << c.all();
  auto b = serverStatus();
  ASSERT_TRUE(pollUntil([&] { b = serverStatus(); return hasSession(*b, c.pid()); }, kLongMs));
  EXPECT_EQ(booksOf(*b, c.pid()), Books{}) << describe(booksOf(*b, c.pid()));
  EXPECT_EQ(b->resumedSessions, 0u);
}

// A client that ends while its session is being restored on the new server
// (destroyed, or killed) leaves nothing there.
TEST_F(ResumeTest, AClientThatEndsWhileItIsRestoredLeavesNothing) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "destroyed");
    useDeviceConfig("rate all 200\n");
    server.start();
    Client c;
    ASSERT_TRUE(c.start({"login", "60000", "open", "0", "stream", "0", "0", "1", "run", "0", "await",
                         "restoring", "await-session", "destroy", "hold"}));
    ASSERT_TRUE(c.waitFor("streaming")) << c.all();
    server.kill();
    useDeviceConfig("rate all 200\nslow 181 5000\n", "slow");
    server.start();
    ASSERT_TRUE(c.waitFor("in session")) << c.all();
    if (killed) {
      c.process().kill(SIGKILL);
      c.process().wait(kLongMs);
    } else {
      ASSERT_TRUE(c.waitFor("ok destroyed")) << c.all();
    }
    EXPECT_TRUE(pollUntil([&] { return nothingOf(*serverStatus(), c.pid()); }, kLongMs)) << c.all();
    EXPECT_EQ(serverStatus()->resumedSessions, 0u);
    server.kill();
  }
}

// A server took the resuming client's login and was killed before its
// session answered (qivstallserver never answers). The login goes to the
// next server as soon as the killed one is gone: the client is back within
// about a second of the next server's start, not at the end of its resume
// limit (its login used to wait for an answer no server would give).
TEST_F(ResumeTest, ALoginTakenByAKilledServerGoesToTheNextOne) {
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "stream", "0", "0", "1", "run", "1", "wait", "end"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  server.kill();
  ChildProcess stall;
  ASSERT_TRUE(stall.start({siblingProgram("qivstallserver")}));
  ASSERT_TRUE(stall.waitFor("holding login " + std::to_string(c.pid()), nullptr, kLongMs)) << c.all();
  stall.kill(SIGKILL);
  stall.wait(kLongMs);
  const uint64_t restart = port::monotonicMs();
  server.start();
  ASSERT_TRUE(c.waitFor("carried on", kBackWithinMs)) << c.all();
  RecordProperty("back_after_restart_ms", static_cast<int>(port::monotonicMs() - restart));
  EXPECT_EQ(c.count("state serving resumes 1 gone 0 changed 0 refused 0 unrestored 0"), 1) << c.all();
  EXPECT_EQ(c.count("gap card 0 port 0 kind 1 unknown"), 1) << c.all();
  c.go();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}

#ifndef _WIN32
// Another process keeps the lock of the resuming client's REQ file (a stray,
// or a debugger's stop) while servers are killed and started under the
// client. The server that takes its login can't make its channel; the other
// logins go on all the while, the login taken by the server that is killed
// goes to the next one, and once the lock is let go the client is back
// within about a second. (Before, the first session waited for the lock
// under the layer's set-up lock and every other login failed; the client's
// login then waited for the killed server's answer until its limit.)
TEST_F(ResumeTest, AChannelFileHeldElsewhereHoldsUpOnlyItsOwnClient) {
  server.start();
  Client c;
  ASSERT_TRUE(c.start({"login", "60000", "open", "0", "stream", "0", "0", "1", "run", "1", "wait", "end"}));
  ASSERT_TRUE(c.waitFor("streaming")) << c.all();
  server.kill();
  ASSERT_TRUE(c.waitFor("state lost")) << c.all();
  char req[kChannelNameSize];
  channelObjectName(c.pid(), kChannelReq, req);
  FlockHolder stray;
  ASSERT_TRUE(stray.hold(req));
  uint64_t longestLoginMs = 0;
  auto plainLogins = [&] {
    for (int i = 0; i < 2; ++i) {
      client::Session s;
      const uint64_t t0 = port::monotonicMs();
      const client::Status st = s.login();
      longestLoginMs = std::max(longestLoginMs, port::monotonicMs() - t0);
      if (st != client::Status::Ok) return testing::AssertionFailure() << client::statusText(st);
      s.end();
    }
    return testing::AssertionSuccess();
  };

  server.start();
  // The new server took the client's login: its session is at the lock.
  ASSERT_TRUE(pollUntil([&] { return hasSession(*serverStatus(), c.pid()); }, kLongMs)) << c.all();
  EXPECT_TRUE(plainLogins());
  ASSERT_TRUE(pollUntil([&] { return hasSession(*serverStatus(), c.pid()); }, kLongMs)) << c.all();
  server.kill();
  server.start();
  EXPECT_TRUE(plainLogins());
  EXPECT_EQ(c.count("carried on"), 0) << c.all();
  RecordProperty("longest_plain_login_ms", static_cast<int>(longestLoginMs));

  stray.release();
  const uint64_t letGo = port::monotonicMs();
  ASSERT_TRUE(c.waitFor("carried on", kBackWithinMs)) << c.all();
  RecordProperty("back_after_lock_let_go_ms", static_cast<int>(port::monotonicMs() - letGo));
  EXPECT_EQ(c.count("state serving resumes 1 gone 0 changed 0 refused 0 unrestored 0"), 1) << c.all();
  c.go();
  EXPECT_TRUE(c.waitFor("ok end")) << c.all();
}
#endif

// qivctl dump --resume prints on across a restart, with one line for the
// gap; with no server coming back it ends at its limit with a failure.
TEST_F(ResumeTest, QivctlDumpKeepsPrintingAcrossARestart) {
  server.start();
  ChildProcess dump;
  ASSERT_TRUE(dump.start({siblingProgram("qivctl"), "--json", "dump", "0", "0", "1", "--resume", "--count", "400"}));
  std::vector<std::string> lines;
  std::string l;
  auto records = [&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& x) { return x.rfind("{\"card\"", 0) == 0; });
  };
  while (records() < 20 && dump.readLine(&l, kLongMs)) lines.push_back(l);
  ASSERT_EQ(records(), 20);
  server.kill();
  server.start();
  while (dump.readLine(&l, kLongMs)) lines.push_back(l);
  EXPECT_EQ(dump.wait(kLongMs), 0);
  std::string all;
  for (const std::string& x : lines) all += x + "\n";
  const auto gap = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& x) { return x.rfind("{\"resumed\":true,", 0) == 0; });
  ASSERT_NE(gap, lines.end()) << all;
  EXPECT_NE(gap->find("\"lost\":null"), std::string::npos) << *gap;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& x) { return x.find("resumed") != std::string::npos; }), 1)
      << all;
  EXPECT_GT(std::count_if(gap, lines.end(), [](const std::string& x) { return x.rfind("{\"card\"", 0) == 0; }), 0) << all;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("{\"received\":400,", 0), 0u) << all;
  EXPECT_NE(lines.back().find("\"gaps\":0,\"resumes\":1}"), std::string::npos) << all;

  // And a server that never comes back.
  ChildProcess alone;
  ASSERT_TRUE(alone.start({siblingProgram("qivctl"), "--json", "dump", "0", "0", "1", "--resume-limit", "1"}));
  ASSERT_TRUE(alone.waitFor("{\"card\"", nullptr, kLongMs));
  server.kill();
  ASSERT_TRUE(alone.waitFor("{\"error\":", &l, kLongMs));
  EXPECT_NE(l.find("no server came back within 1 s"), std::string::npos) << l;
  const int st = alone.wait(kLongMs);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

}  // namespace
}  // namespace qiv::test
