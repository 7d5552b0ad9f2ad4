// The programs end to end: qivserverd on the simulated device library, and
// qivctl as a user runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <map>
#include <utility>

#include "client/qivclient.h"
#include "client/server_status.h"
#include "core/channel/card_books.h"
#include "core/channel/status.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

using test::ChildProcess;
using test::siblingProgram;

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useOwnObjectNamespace(); }

  void startServer() {
    ASSERT_TRUE(server_.start({siblingProgram("qivserverd")}));
    std::string line;
    ASSERT_TRUE(server_.waitFor("qivserverd", &line, 20000));
    ASSERT_NE(line.find("ready"), std::string::npos) << line;
  }
  void TearDown() override {
    server_.kill(SIGINT);
    server_.kill(SIGINT);
    server_.wait(20000);
  }
  int ctl(const std::vector<std::string>& args, std::vector<std::string>* lines) {
    return qiv::test::runQivctl(args, lines);
  }

  ChildProcess server_;
};

// "seq":N of each JSON record line.
std::vector<uint32_t> sequences(const std::vector<std::string>& lines) {
  std::vector<uint32_t> out;
  for (const std::string& l : lines) {
    size_t at = l.find("\"seq\":");
    if (at != std::string::npos) out.push_back(static_cast<uint32_t>(std::strtoul(l.c_str() + at + 6, nullptr, 10)));
  }
  return out;
}

bool consecutive(const std::vector<uint32_t>& s) {
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] != s[i - 1] + 1) return false;
  return true;
}

TEST_F(ToolsTest, StatusWithAndWithoutAServer) {
  std::vector<std::string> lines;
  EXPECT_NE(ctl({"status"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "no server running");

  startServer();
  lines.clear();
  EXPECT_EQ(ctl({"--json", "status"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "{\"running\":true,\"pid\":" + std::to_string(server_.pid()) + "}");
}

TEST_F(ToolsTest, CardsListsTheSimulatedCards) {
  startServer();
  std::vector<std::string> lines;
  ASSERT_EQ(ctl({"--json", "cards"}, &lines), 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"card\":0,\"model\":32"), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find("\"card\":3,\"model\":255"), std::string::npos) << lines[3];
}

// The server's own codes come with what they mean, not with the device's
// last error text; the device's codes with that text.
TEST_F(ToolsTest, CallSaysWhoAnsweredAndWhatItMeans) {
  startServer();
  struct Case {
    std::vector<std::string> args;
    std::string line;  // a line the output must hold
  } cases[] = {
      {{"--json", "call", "9", "0"},
       std::string("{\"result\":25,\"error_text\":\"") + serverResultText(25) + "\",\"error_source\":\"server\","},
      {{"call", "9", "0"}, std::string("server answered: ") + serverResultText(25)},
      {{"call", "0", "12", "u16:524=1"}, std::string("server answered: ") + serverResultText(5)},
      {{"--json", "call", "0", "11", "u16:524=9"}, "\"error_source\":\"device\""},
      {{"call", "0", "11", "u16:524=9"}, "error text: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(ctl(c.args, &lines), 3);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find(c.line), std::string::npos) << all;
    EXPECT_EQ(all.find("error text: no error"), std::string::npos) << all;
  }
}

TEST_F(ToolsTest, AMissingCardIsAClearFailure) {
  startServer();
  std::vector<std::string> lines;
  EXPECT_NE(ctl({"--json", "dump", "9", "0", "1", "--count", "1"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("cannot open card 9"), std::string::npos) << lines.back();
}

TEST_F(ToolsTest, DumpAsksForTheRingSizeItIsGiven) {
  startServer();
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* line;  // in the last line
  };
  const Case cases[] = {
      {{"--json", "dump", "0", "0", "1", "--count", "50", "--ring", "4000"}, true, "\"received\":50"},
      {{"--json", "dump", "0", "0", "1", "--count", "5", "--ring", "99999999"}, false,
       "cannot give port 0 kind 1 a ring of 99999999 records (result 46)"},
      {{"--json", "dump", "0", "0", "1", "--ring", "0"}, false, "bad --ring"},
      // An on-demand kind has its subscription from its start on: sized after it.
      {{"--json", "dump", "0", "0", "7", "--count", "5", "--ring", "4000"}, true, "\"received\":5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    int rc = ctl(c.args, &lines);
    EXPECT_EQ(rc == 0, c.ok) << rc;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
  }
}

// The dump's filters and latency budget on the simulated library's layout
// (the sequence number, a u32 at 16): only the records that pass, and the
// refusals said plainly.
TEST_F(ToolsTest, DumpFiltersAndBudget) {
  startServer();
  std::vector<std::string> lines;
  ASSERT_EQ(ctl({"--json", "dump", "0", "0", "1", "--count", "12", "--filter", "16:1:0x3=1", "--budget-us", "3000"},
                &lines),
            0);
  std::vector<uint32_t> seqs = sequences(lines);
  ASSERT_EQ(seqs.size(), 12u);
  for (size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_EQ(seqs[i] % 4, 1u) << seqs[i];
    if (i > 0) EXPECT_EQ(seqs[i], seqs[i - 1] + 4);
  }
  EXPECT_NE(lines.back().find("\"gaps\":0"), std::string::npos) << lines.back();  // holes of a filter are no gaps
  // An on-demand kind (7) gets its filters after its start: not one record
  // that came before them reaches the dump.
  for (int run = 0; run < 3; ++run) {
    lines.clear();
    ASSERT_EQ(ctl({"--json", "dump", "0", "0", "7", "--count", "4", "--filter", "16:1:0x3=1"}, &lines), 0);
    seqs = sequences(lines);
    ASSERT_EQ(seqs.size(), 4u);
    for (uint32_t q : seqs) EXPECT_EQ(q % 4, 1u) << q;
  }
  // A reject list of one not-equal entry: only the records it matches none of.
  lines.clear();
  ASSERT_EQ(ctl({"--json", "dump", "0", "0", "1", "--count", "1", "--filter", "16:4:0xFFFFFFFF!=7", "--reject"}, &lines),
            0);
  seqs = sequences(lines);
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0], 7u);
  struct Bad {
    std::vector<std::string> args;
    const char* line;
    int code;  // 2: the arguments, refused before the server is asked; 1: the server refused
  };
  const Bad bads[] = {
      {{"--json", "dump", "0", "0", "1", "--filter", "16:3:1=1"}, "bad WIDTH", 2},
      {{"--json", "dump", "0", "0", "1", "--filter", "16:1:0x1FF=1"}, "MASK has bits beyond WIDTH", 2},
      {{"--json", "dump", "0", "0", "1", "--filter", "16:1:0x0F=0x10"}, "VALUE has bits outside MASK", 2},
      {{"--json", "dump", "0", "0", "1", "--filter", "16:1:0xFF"}, "expected OFFSET:WIDTH:MASK=VALUE", 2},
      {{"--json", "dump", "0", "0", "1", "--filter", "60:4:1=1"}, "(result 47)", 1},
      {{"--json", "dump", "0", "0", "1", "--budget-us", "99999999"}, "bad --budget-us", 2},
  };
  for (const Bad& b : bads) {
    lines.clear();
    EXPECT_EQ(ctl(b.args, &lines), b.code) << b.line;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(b.line), std::string::npos) << lines.back();
  }
}

// Bad arguments of any command: one clear line and exit status 2, whether
// or not a server runs, and the server is never asked (no session of the
// tool is ever seen).
TEST_F(ToolsTest, BadArgumentsAreRefusedWithStatus2BeforeAnyLogin) {
  struct Case {
    std::vector<std::string> args;
    const char* line;  // in the output (standard error)
  };
  const Case cases[] = {
      {{"cards", "bogus", "extra"}, "usage: qivctl"},
      {{"status", "x"}, "usage: qivctl"},
      {{"stop", "now"}, "usage: qivctl"},
      {{"bogus"}, "usage: qivctl"},
      {{"dump"}, "usage: qivctl dump"},
      {{"dump", "0", "0"}, "usage: qivctl dump"},
      {{"dump", "x"}, "bad CARD: x"},
      {{"dump", "0", "0", "x"}, "bad KIND: x"},
      {{"dump", "0", "--count", "-1"}, "bad --count: -1"},
      {{"dump", "0", "--ring", "0"}, "bad --ring: 0"},
      {{"dump", "0", "--resume", "--pcapng", "-"}, "--resume does not go with --pcapng"},
      {{"record", "f.pcapng", "0", "0"}, "usage: qivctl record"},
      {{"record", "f.pcapng", "0", "0", "1", "0", "0", "1"}, "is named twice"},
      {{"record", "-", "0", "0", "1", "--rotate-mb", "1"}, "does not rotate"},
      {{"call", "0"}, "usage: qivctl call"},
      {{"call", "x", "0"}, "bad TYPE: x"},
      {{"call", "0", "11", "u16:524"}, "u16:524"},
      {{"call", "0", "11", "u64:524=1"}, "u64:524=1"},
  };
  for (bool running : {false, true}) {
    if (running) startServer();
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args, lines;
      EXPECT_EQ(qiv::test::runQivctl(args, &lines, /*withStderr=*/true), 2) << c.line;
      ASSERT_FALSE(lines.empty()) << c.line;
      std::string all;
      for (const std::string& l : lines) all += l + "\n";
      EXPECT_NE(all.find(c.line), std::string::npos) << all;
      EXPECT_EQ(all.find("login failed"), std::string::npos) << all;
    }
  }
  // The server never saw a session of any of them.
  StatusBlock* st = new StatusBlock;
  ASSERT_TRUE(readStatus(st));
  EXPECT_EQ(st->sessionCount, 0u);
  delete st;
}

// The status block's version 3: records per stream, records filtered and
// the filter list per subscription, in qivctl status.
TEST_F(ToolsTest, StatusTellsRecordsDeliveredAndFiltered) {
  startServer();
  client::Session s;
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, 2);
  ASSERT_EQ(s.request(kTypeCardManagement, kSubtypeOpenCard, &r), client::Status::Ok);
  ASSERT_EQ(r, RES_OK);
  const filter::Entry odd{16, 1, filter::kEqual, 0x01, 0x01};
  client::FilterResult f;
  ASSERT_EQ(s.setFilters(1, 2, 0, filter::kReject, &odd, 1, &f), client::Status::Ok);
  ASSERT_EQ(f.result, RES_OK);
  b.setU16(kOffCard, 2);
  b.setU16(kOffPort, 0);
  ASSERT_EQ(s.request(1, 15, &r), client::Status::Ok);  // start kind 1
  ASSERT_EQ(r, RES_OK);
  uint64_t records = 0, filtered = 0;
  uint8_t filters = 0;
  port::Handle tick = port::createEvent(nullptr);
  for (int i = 0; i < 200 && (records < 20 || filtered < 5); ++i) {
    StatusBlock* st = new StatusBlock;
    if (readStatus(st)) {
      EXPECT_EQ(st->version, kStatusVersion);
      for (uint32_t k = 0; k < st->streamCount; ++k)
        if (st->streams[k].card == 2 && st->streams[k].port == 0 && st->streams[k].kind == 1)
          records = st->streamRecords[k];
      for (uint32_t k = 0; k < st->subscriptionCount; ++k)
        if (st->subscriptions[k].clientPid == port::currentProcessId() && st->subscriptions[k].card == 2 &&
            st->subscriptions[k].port == 0 && st->subscriptions[k].kind == 1) {
          filtered = st->subscriptionFiltered[k];
          filters = st->subscriptionFilters[k];
        }
    }
    delete st;
    if (records < 20 || filtered < 5) port::waitEvent(tick, 100);
  }
  port::closeHandle(tick);
  EXPECT_GE(records, 20u);
  EXPECT_GE(filtered, 5u);
  EXPECT_EQ(filters, 1 | kStatusFilterReject);
  // The records kept out are not lost; and qivctl says all of it.
  std::vector<std::string> lines;
  ASSERT_EQ(ctl({"--json", "status"}, &lines), 0);
  bool streamLine = false, subLine = false;
  for (const std::string& l : lines) {
    if (l.find("\"stream\":") != std::string::npos && l.find("\"card\":2,\"port\":0,\"kind\":1,") != std::string::npos)
      streamLine = l.find("\"records\":") != std::string::npos && l.find("\"records\":0}") == std::string::npos;
    if (l.find("\"subscription\":true") != std::string::npos &&
        l.find("\"card\":2,\"port\":0,\"kind\":1,") != std::string::npos &&
        l.find("\"filters\":1,\"reject\":true") != std::string::npos)
      subLine = l.find("\"filtered\":0,") == std::string::npos;
  }
  EXPECT_TRUE(streamLine);
  EXPECT_TRUE(subLine);
  ASSERT_EQ(ctl({"status"}, &lines), 0);
  bool said = false;
  for (const std::string& l : lines) said |= l.find("filtered out (1 reject entries)") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(ToolsTest, TwoDumpsOfOneStreamSeeTheSameRecords) {
#ifdef _WIN32
  GTEST_SKIP() << "stopping a dump needs Ctrl-Break, which needs a console shared with it; wine gives the test's children none";
#endif
  startServer();
  ChildProcess a;
  ASSERT_TRUE(a.start({siblingProgram("qivctl"), "--json", "dump", "0", "0", "1"}));
  std::string first;
  ASSERT_TRUE(a.waitFor("{\"card\":0", &first, 20000));

  std::vector<std::string> bLines;
  ASSERT_EQ(ctl({"--json", "dump", "0", "0", "1", "--count", "200"}, &bLines), 0);
  std::vector<uint32_t> b = sequences(bLines);
  ASSERT_EQ(b.size(), 200u);
  EXPECT_TRUE(consecutive(b));

  // A started first and still runs: it has seen every record B saw, in order.
  std::vector<std::string> aLines = {first};
  std::string l;
  while (a.readLine(&l, 20000)) {
    aLines.push_back(l);
    if (!sequences({l}).empty() && sequences({l})[0] >= b.back()) break;
  }
  a.kill(SIGINT);
  while (a.readLine(&l, 20000)) aLines.push_back(l);
  EXPECT_EQ(WEXITSTATUS(a.wait()), 0);
  std::vector<uint32_t> seqA = sequences(aLines);
  ASSERT_FALSE(seqA.empty());
  EXPECT_TRUE(consecutive(seqA));
  auto from = std::find(seqA.begin(), seqA.end(), b.front());
  ASSERT_NE(from, seqA.end());
  ASSERT_GE(static_cast<size_t>(seqA.end() - from), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), from));
  EXPECT_NE(aLines.back().find("\"received\":"), std::string::npos) << aLines.back();
}

TEST_F(ToolsTest, AKilledDumpLeavesTheOtherRunningAndItsCardReleased) {
#ifdef _WIN32
  GTEST_SKIP() << "stopping a dump needs Ctrl-Break, which needs a console shared with it; wine gives the test's children none";
#endif
  startServer();
  ChildProcess a, b;
  ASSERT_TRUE(a.start({siblingProgram("qivctl"), "--json", "dump", "2", "0", "1"}));
  ASSERT_TRUE(b.start({siblingProgram("qivctl"), "--json", "dump", "1", "0", "1"}));
  ASSERT_TRUE(a.waitFor("{\"card\":2", nullptr, 20000));
  ASSERT_TRUE(b.waitFor("{\"card\":1", nullptr, 20000));
  b.kill(SIGKILL);
  b.wait();

  // Card 1 is released in the server's books within a few seconds; A goes on.
  bool released = false;
  port::Handle tick = port::createEvent(nullptr);
  for (int i = 0; i < 100 && !released; ++i) {
    StatusBlock* st = new StatusBlock;
    if (readStatus(st)) {
      released = true;
      for (uint32_t k = 0; k < st->cardRecordCount; ++k) released &= st->cards[k].card != 1;
      released &= st->cardOpenCount[1] == 0 && st->cardOpenCount[2] == 1;
    }
    delete st;
    if (!released) port::waitEvent(tick, 100);
  }
  port::closeHandle(tick);
  EXPECT_TRUE(released);
  std::string l;
  ASSERT_TRUE(a.waitFor("{\"card\":2", &l, 20000));
  a.kill(SIGINT);
  EXPECT_EQ(WEXITSTATUS(a.wait()), 0);
}

uint32_t field(const std::string& line, const char* name) {
  size_t at = line.find(std::string("\"") + name + "\":");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(line.c_str() + at + std::strlen(name) + 3, nullptr, 10));
}

TEST_F(ToolsTest, EveryStreamOfEveryDefaultCardArrivesInOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "under wine the dump falls behind 16 streams at 100 records a second (overflow marks)";
#endif
  // The default cards at 100 records a second per stream, so that a dump
  // keeps up with all of a card's streams even in a sanitizer build.
#ifdef _WIN32
  std::string config = siblingProgram("qiv-tools-test-") + std::to_string(getpid()) + ".conf";
#else
  std::string config = "/tmp/qiv-tools-test-" + std::to_string(getpid()) + ".conf";
#endif
  FILE* f = std::fopen(config.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("card 0 32\ncard 1 16\ncard 2 8\ncard 3 255\nrate all 100\n", f);
  std::fclose(f);
  setenv("QIV_DEVSIM_CONFIG", config.c_str(), 1);
  startServer();
  unsetenv("QIV_DEVSIM_CONFIG");  // the server keeps its own copy of the environment
  // Cards 0 to 2 with all the streams of their models; card 3 (pass-through)
  // with one stream of each of two kinds, served straight by the device.
  const std::vector<std::vector<std::string>> dumps = {
      {"0"}, {"1"}, {"2"}, {"3", "0", "1", "1", "18"}};
  for (const auto& d : dumps) {
    std::vector<std::string> args = {"--json", "dump"};
    args.insert(args.end(), d.begin(), d.end());
    args.insert(args.end(), {"--count", "1500"});
    std::vector<std::string> lines;
    ASSERT_EQ(ctl(args, &lines), 0) << "card " << d[0];
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> seqs;  // (port, kind)
    for (const std::string& l : lines) {
      if (l.find("\"seq\":") == std::string::npos) continue;
      EXPECT_EQ(field(l, "card"), static_cast<uint32_t>(std::stoul(d[0]))) << l;
      EXPECT_EQ(l.find("\"overflow\":true"), std::string::npos) << l;
      seqs[{field(l, "port"), field(l, "kind")}].push_back(field(l, "seq"));
    }
    EXPECT_GE(seqs.size(), d.size() == 1 ? 8u : 2u) << "card " << d[0];
    for (const auto& [stream, s] : seqs)
      EXPECT_TRUE(consecutive(s)) << "card " << d[0] << " port " << stream.first << " kind " << stream.second;
  }
  std::remove(config.c_str());  // read by the device library at its first call
}

TEST_F(ToolsTest, AClientThatStopsReadingSeesItsLostCountRise) {
  startServer();
  client::Session s;
  ASSERT_EQ(s.login(), client::Status::Ok);
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, 2);
  ASSERT_EQ(s.request(0, 10, &r), client::Status::Ok);
  ASSERT_EQ(r, RES_OK);
  b.setU16(kOffCard, 2);
  b.setU16(kOffPort, 0);
  ASSERT_EQ(s.request(1, 15, &r), client::Status::Ok);  // start kind 1, then read nothing
  ASSERT_EQ(r, RES_OK);

  // The ring fills (512 records at 1000 a second) and then drops; wait for
  // the server's books to show it, with a generous limit.
  uint32_t lost = 0;
  port::Handle tick = port::createEvent(nullptr);
  for (int i = 0; i < 200 && lost == 0; ++i) {
    StatusBlock* st = new StatusBlock;
    if (readStatus(st))
      for (uint32_t k = 0; k < st->subscriptionCount; ++k)
        if (st->subscriptions[k].clientPid == port::currentProcessId() && st->subscriptions[k].kind == 1 &&
            st->subscriptions[k].port == 0)
          lost = st->subscriptions[k].lostCount;
    delete st;
    if (lost == 0) port::waitEvent(tick, 100);
  }
  port::closeHandle(tick);
  ASSERT_GT(lost, 0u);

  // The statistics request adds the client's lost records to the device's.
  b.setU16(kOffCard, 2);
  b.setU16(kOffPort, 0);
  ASSERT_EQ(s.request(1, 21, &r), client::Status::Ok);
  ASSERT_EQ(r, RES_OK);
  EXPECT_GE(b.u32(576), lost);

  // The first record read carries the overflow mark.
  ASSERT_EQ(s.request(1, 19, &r), client::Status::Ok);
  ASSERT_EQ(r, RES_OK);
  uint32_t presence = b.u32(528 + 4);
  EXPECT_NE(presence & 0x8000u, 0u);
  EXPECT_EQ(s.end(), client::Status::Ok);
}

}  // namespace
}  // namespace qiv
