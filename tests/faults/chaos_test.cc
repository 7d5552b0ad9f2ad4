// Kill chaos: rounds of clients that log in, open cards, give and attach
// events, start streams and read, killed with SIGKILL at random instants of
// every step (some end on their own). After each round the status block must
// show nothing of a dead client within two seconds, the device library must
// have closed every card whose last holder died, and a client that streams
// through all of it must see no gap it was not told of.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "tests/faults/fault_server.h"

namespace qiv::test {
namespace {

constexpr int kGoneWithinMs = 2000;
constexpr int kRounds = 20;
constexpr int kClientsPerRound = 16;
constexpr uint64_t kBudgetMs = 60000;  // no new round starts after this
constexpr uint64_t kOwnEndWithinMs = 60000;  // a client that ends on its own

// Where each server thread waits, for a client that hangs.
void dumpServerThreads(uint32_t pid) {
  std::string cmd = "gdb -p " + std::to_string(pid) +
                    " -batch -ex 'thread apply all bt' 2>/dev/null | grep -v '^\\[' >&2";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(no gdb to show the server's threads)\n");
}

// The steps of one chaos client on `card`: every kind of thing a client can
// hold, in the order a client makes them.
std::vector<std::string> chaosScript(int variant, int card, int port) {
  const std::string c = std::to_string(card), p = std::to_string(port);
  switch (variant % 3) {
    case 0:  // a card holder that streams, with an on-demand stream as well
      return {"login", "set", "524", c, "req", "0", "10", "set", "526", p, "give", "528",
              "req", "1", "27", "req", "1", "15", "repeat", "30", "1", "19",
              "set", "526", "0", "give", "528", "req", "7", "9", "req", "7", "10",
              "repeat", "10", "7", "15", "set", "524", c, "req", "0", "12", "end"};
    case 1:  // never opens a card: on-demand streams of the survivor's card
      return {"login", "set", "524", "1", "set", "526", "0", "give", "528", "req", "7", "9",
              "req", "7", "10", "repeat", "20", "7", "15", "give", "528", "req", "21", "8",
              "req", "21", "9", "end"};
    default:  // gives events it never attaches, opens and closes
      return {"login", "give", "528", "give", "532", "set", "524", c, "req", "0", "10",
              "set", "526", p, "give", "528", "req", "1", "27", "repeat", "5", "1", "19", "end"};
  }
}

// Follows `qivctl --json dump` output: every gap in a stream's sequence must
// come after a record that carried the overflow mark since the last gap.
struct GapCheck {
  uint64_t records = 0, gaps = 0, untold = 0;
  bool have = false, told = false;
  uint32_t last = 0;
  std::string firstUntold;  // "after N came M" for the first gap nobody told of
  std::string summary;  // dump's own last line: received, lost, gaps
  void line(const std::string& l) {
    if (l.find("\"received\":") != std::string::npos) summary = l;
    size_t at = l.find("\"seq\":");
    if (at == std::string::npos) return;
    uint32_t seq = static_cast<uint32_t>(std::strtoul(l.c_str() + at + 6, nullptr, 10));
    bool mark = l.find("\"overflow\":true") != std::string::npos;
    told = told || mark;
    if (have && seq != last + 1) {
      ++gaps;
      if (!told && untold++ == 0)
        firstUntold = "after " + std::to_string(last) + " came " + std::to_string(seq) + " (record " +
                      std::to_string(records) + ")";
      told = mark;
    }
    have = true;
    last = seq;
    ++records;
  }
};

class ChaosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useOwnObjectNamespace();
    useDeviceConfig("card 0 32\ncard 1 16\ncard 2 8\ncard 3 255\nrate all 200\ncard-event 200\n");
  }
  static void TearDownTestSuite() {
    if (const char* path = std::getenv("QIV_DEVSIM_CONFIG")) std::remove(path);
  }
  FaultServer server;
};

TEST_F(ChaosTest, KilledClientsLeaveNothingBehind) {
  server.start();
  const uint32_t seed = static_cast<uint32_t>(port::monotonicMs());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  ChildProcess survivor;
  ASSERT_TRUE(survivor.start({siblingProgram("qivctl"), "--json", "dump", "1", "0", "1"}));
  GapCheck check;
  std::string l;
  ASSERT_TRUE(survivor.waitFor("{\"card\":1", &l, 30000));
  check.line(l);
  auto drain = [&] {
    while (survivor.readLine(&l, 1)) check.line(l);
  };

  const uint64_t began = port::monotonicMs();
  uint64_t slowestMs = 0;
  for (int round = 0; round < kRounds && port::monotonicMs() - began < kBudgetMs; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Victim {
      std::unique_ptr<ChildProcess> p;
      uint64_t killAt;
      bool endsOnItsOwn;  // killed at killAt only when it hangs, which fails the test
      bool done = false;
    };
    std::vector<Victim> victims;
    const int cards[] = {0, 2, 3};
    for (int i = 0; i < kClientsPerRound; ++i) {
      int card = cards[rng() % 3];
      auto p = startClient(chaosScript(static_cast<int>(rng()), card, static_cast<int>(rng() % 2)));
      ASSERT_TRUE(p);
      // A quarter end on their own; the rest die at a random instant of
      // their run, from before the login to the last request.
      bool own = rng() % 4 == 0;
      uint64_t at = port::monotonicMs() + (own ? kOwnEndWithinMs : rng() % 100);
      victims.push_back({std::move(p), at, own});
    }
    for (size_t left = victims.size(); left > 0;) {
      drain();
      for (Victim& v : victims) {
        if (v.done) continue;
        if (port::monotonicMs() >= v.killAt) {
          if (v.endsOnItsOwn) {
            ADD_FAILURE() << "client " << v.p->pid() << " did not end within "
                          << kOwnEndWithinMs << " ms";
            dumpServerThreads(server.pid());
          }
          v.p->kill(SIGKILL);
          v.p->wait();
          v.done = true;
        } else {
          v.done = v.p->wait(0) != -1;  // ended on its own
        }
        left -= v.done;
      }
      timespec ts{0, 5 * 1000000L};
      if (left > 0) nanosleep(&ts, nullptr);
    }

    // Every victim has ended: nothing of any of them may remain.
    const uint64_t deadline = port::monotonicMs() + kGoneWithinMs;
    const uint64_t ended = port::monotonicMs();
    for (Victim& v : victims) {
      uint32_t pid = static_cast<uint32_t>(v.p->pid());
      uint64_t now = port::monotonicMs();
      int limit = now < deadline ? static_cast<int>(deadline - now) : 0;
      EXPECT_TRUE(pollUntil([&] { return nothingOf(*serverStatus(), pid); }, limit)) << "pid " << pid;
    }
    // The last release may still be closing a card: the status block can
    // show its record gone before its count is lowered and its streams are
    // dropped. Wait for the books to settle (within the same limit, but give
    // a release that began just before it a moment to finish).
    auto settled = [&] {
      auto b = serverStatus();
      for (int card : cards)
        if (b->cardOpenCount[card] != 0) return false;
      for (uint32_t i = 0; i < b->streamCount; ++i)
        if (b->streams[i].card != 1) return false;
      return true;
    };
    const uint64_t now = port::monotonicMs();
    pollUntil(settled, std::max(now < deadline ? static_cast<int>(deadline - now) : 0, 1000));
    slowestMs = std::max(slowestMs, port::monotonicMs() - ended);
    auto st = serverStatus();
    for (int card : cards) EXPECT_EQ(st->cardOpenCount[card], 0) << "card " << card;
    for (uint32_t i = 0; i < st->streamCount; ++i) EXPECT_EQ(st->streams[i].card, 1) << "stream " << i;

    // The device closed what nobody holds: opening each card is a first open
    // again, which the device refuses for a card it still has open.
    client::Session probe;
    ASSERT_EQ(probe.login(), client::Status::Ok);
    for (int card : cards) {
      probe.block().setU16(kOffCard, static_cast<uint16_t>(card));
      int32_t r = 0;
      ASSERT_EQ(probe.request(0, 10, &r, 30000), client::Status::Ok);
      EXPECT_EQ(r, RES_OK) << "card " << card;
      ASSERT_EQ(probe.request(0, 12, &r, 30000), client::Status::Ok);
    }
    EXPECT_EQ(probe.end(), client::Status::Ok);
  }
  std::printf("slowest clean-up after a round: %llu ms\n", static_cast<unsigned long long>(slowestMs));

  survivor.kill(SIGINT);
  while (survivor.readLine(&l, 30000)) check.line(l);
  EXPECT_EQ(survivor.wait(30000), 0);
  EXPECT_GT(check.records, 0u);
  EXPECT_EQ(check.untold, 0u) << check.gaps << " gaps; first untold: " << check.firstUntold << "; dump said "
                             << check.summary;
  std::printf("survivor: %llu records, %llu gaps, all told\n", static_cast<unsigned long long>(check.records),
              static_cast<unsigned long long>(check.gaps));
  EXPECT_TRUE(WIFEXITED(server.stop()));
}

}  // namespace
}  // namespace qiv::test
