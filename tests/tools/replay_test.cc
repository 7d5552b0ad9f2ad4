// qivserverd --replay end to end: recordings made by the test writer, played
// by the real server on the simulated device library, read by a client of
// the test's own: the records in order with the recorded bytes, the pace
// within generous limits (precision is qivbench replay's), a speed factor,
// as fast as read, a loop; and bad input refused with a clear error and the
// usual exit codes, leaving a running server and its clients alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"
#include "core/families/stream_subtypes.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"
#include "tests/support/pcapng_builder.h"
#include "tests/support/process.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qiv {
namespace {

using test::ChildProcess;
using test::PcapngBuilder;
using test::siblingProgram;
using test::simRecord;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kT0 = 1767225600ull * 1000000000ull;  // 2026-01-01, in ns
constexpr uint64_t kMs = 1000000;
constexpr int kLimitMs = 20000;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A file of the test's own, removed at the end.
struct TempFile {
  std::string path;
  explicit TempFile(const char* name) {
#ifdef _WIN32
    path = siblingProgram("qiv-replay-test-") + std::to_string(getpid()) + "-" + name;
#else
    path = "/tmp/qiv-replay-test-" + std::to_string(getpid()) + "-" + name;
#endif
  }
  ~TempFile() { std::remove(path.c_str()); }
  bool write(const Bytes& b) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
  }
};

// A recording of card 0 (model 16): kind 1 and kind 3 on port 0, `count`
// records each, one every `stepNs`; with lossy, two records lost before
// every tenth record of kind 1, which carries the overflow mark.
struct Recording {
  Bytes file;
  std::vector<Bytes> kind1, kind3;
  uint32_t drops = 0;
};
Recording record(uint32_t count, uint64_t stepNs, bool lossy = false) {
  Recording r;
  PcapngBuilder b;
  uint32_t a = b.interface(0, 16, 0, 1);
  uint32_t c = b.interface(0, 16, 0, 3);
  uint32_t seq = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const bool lost = lossy && i % 10 == 9;
    if (lost) seq += 2;
    r.kind1.push_back(simRecord(0, 0, 1, seq++, i, lost));
    b.packet(a, kT0 + i * stepNs, r.kind1.back(), lost ? 2 : -1);
    r.drops += lost ? 2 : 0;
    r.kind3.push_back(simRecord(0, 0, 3, i + 1, i));
    b.packet(c, kT0 + i * stepNs + stepNs / 3, r.kind3.back());
  }
  b.statistics(a, kT0 + count * stepNs, count, r.drops);
  r.file = b.bytes();
  return r;
}

// One server playing a recording, and the test's client of it.
struct Playing {
  ChildProcess server;
  client::Session session;
  port::Handle event = port::createEvent(nullptr);

  ~Playing() {
    stop();
    port::closeHandle(event);
  }

  // Starts qivserverd with these arguments and waits for its ready line;
  // *lines gets it and the replay lines that follow it.
  void start(const std::vector<std::string>& args, std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> argv = {siblingProgram("qivserverd")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(server.start(argv));
    std::string line;
    ASSERT_TRUE(server.waitFor("qivserverd", &line, kLimitMs));
    ASSERT_TRUE(contains(line, " ready: ")) << line;
    if (lines == nullptr) return;
    lines->push_back(line);
    while (server.readLine(&line, kLimitMs)) {  // the last replay line is of the last stream
      lines->push_back(line);
      if (contains(line, "kind 3:")) break;
    }
  }

  // Ends the session, then the server; its exit status (-1: it did not end).
  int stop() {
    if (session.loggedIn()) session.end();
    if (server.pid() <= 0) return -1;
    // Once the server has let the session go no card is held: one signal
    // stops it. Until then it asks for a second one.
    int st = -1;
    for (int i = 0; i < 20 && st < 0; ++i) {
      server.kill(SIGINT);
      st = server.wait(1000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Logs in, opens card 0 and starts these kinds on port 0 with one event.
  void openAndStart(const std::vector<uint32_t>& kinds = {1, 3}) {
    ASSERT_EQ(session.login(), client::Status::Ok);
    RequestBlock b = session.block();
    int32_t r = 0;
    b.setU16(kOffCard, 0);
    ASSERT_EQ(session.request(kTypeCardManagement, kSubtypeOpenCard, &r), client::Status::Ok);
    ASSERT_EQ(r, RES_OK);
    for (uint32_t kind : kinds) {
      StreamSubtypes sub;
      ASSERT_TRUE(streamSubtypesOf(kind, &sub));
      b.setU16(kOffCard, 0);
      b.setU16(kOffPort, 0);
      b.setU32(kOffStreamEvent, session.giveEvent(event));
      ASSERT_EQ(session.request(static_cast<uint16_t>(kind), sub.setEvent, &r), client::Status::Ok);
      ASSERT_EQ(r, RES_OK);
      b.setU16(kOffCard, 0);
      b.setU16(kOffPort, 0);
      ASSERT_EQ(session.request(static_cast<uint16_t>(kind), sub.start, &r), client::Status::Ok);
      ASSERT_EQ(r, RES_OK) << "kind " << kind;
    }
  }

  // Reads until each kind has `want` records (within a generous limit),
  // noting when the last ones came and (stamps) the server's stamp of each.
  void readUntil(const std::vector<uint32_t>& kinds, size_t want, std::vector<std::vector<Bytes>>* got,
                 Clock::time_point* last = nullptr, std::vector<std::vector<uint64_t>>* stamps = nullptr) {
    got->assign(kinds.size(), {});
    if (stamps != nullptr) stamps->assign(kinds.size(), {});
    std::vector<uint8_t> buf(64 * 4136);
    std::vector<uint64_t> stamp(buf.size() / 32);  // room for as many records as the buffer holds of the smallest
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kLimitMs * 2);
    for (;;) {
      bool all = true;
      for (const auto& g : *got) all &= g.size() >= want;
      if (all) return;
      ASSERT_LT(Clock::now(), limit) << "records missing";
      port::waitEvent(event, 100);
      for (size_t k = 0; k < kinds.size(); ++k) {
        client::RecordsRead r;
        do {
          ASSERT_EQ(session.readRecords(static_cast<uint16_t>(kinds[k]), 0, 0, buf.data(),
                                        static_cast<uint32_t>(buf.size()), stamp.data(), &r),
                    client::Status::Ok);
          for (uint32_t i = 0; i < r.count; ++i) {
            (*got)[k].emplace_back(buf.data() + i * r.recordSize, buf.data() + (i + 1) * r.recordSize);
            if (stamps != nullptr) (*stamps)[k].push_back(r.stamped ? stamp[i] : 0);
          }
          if (r.count > 0 && last != nullptr) *last = Clock::now();
        } while (r.more);
      }
    }
  }
};

// A server stopped by the test ended: cleanly (0) on Linux; on Windows,
// where the test's stop request reaches it as a console interrupt, it ended.
void expectStopped(int status) {
#ifdef _WIN32
  EXPECT_GE(status, 0);
#else
  EXPECT_EQ(status, 0);
#endif
}

class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useOwnObjectNamespace(); }
};

// Every record in order with its recorded bytes (overflow marks as
// recorded), at about the recorded pace; the recorded losses also count in
// the stream's statistics, as losses of the device.
TEST_F(ReplayTest, ARecordingPlaysAsLiveDataWithItsRecordedBytesAndPace) {
  Recording rec = record(300, 5 * kMs, true);  // 1.5 s
  TempFile file("pace.pcapng");
  ASSERT_TRUE(file.write(rec.file));
  Playing run;
  std::vector<std::string> lines;
  run.start({"--replay", file.path}, &lines);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(contains(lines[1], "qivserverd: replay: playing ")) << lines[1];
  EXPECT_TRUE(contains(lines[1], " at the recorded pace, once: 600 records of 2 streams over 1.496 s")) << lines[1];
  EXPECT_TRUE(contains(lines[2], "card 0 (model 16) port 0 kind 1: 300 records, 60 lost in the recording; "
                                 "registered when the card is opened"))
      << lines[2];

  const Clock::time_point start = Clock::now();
  const uint64_t startNs = port::monotonicNs();  // the clock of the server's stamps
  run.openAndStart();
  std::vector<std::vector<Bytes>> got;
  std::vector<std::vector<uint64_t>> stamps;
  Clock::time_point last;
  run.readUntil({1, 3}, 300, &got, &last, &stamps);
  EXPECT_EQ(got[0], rec.kind1);
  EXPECT_EQ(got[1], rec.kind3);
  const double seconds = std::chrono::duration<double>(last - start).count();
  EXPECT_GT(seconds, 1.4);
  EXPECT_LT(seconds, 6.0);
  // The server's stamps: each stream's timeline began after the start was
  // asked for, so no record was taken from the library before its recorded
  // distance from then; the last one not much later than the recording's
  // length.
  for (size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(stamps[k].size(), 300u);
    ASSERT_NE(stamps[k][0], 0u) << "no stamps";
    const uint64_t offset = k == 0 ? 0 : 5 * kMs / 3;  // kind 3's records are a third of a step later
    for (size_t i = 0; i < 300; ++i) {
      if (i > 0) ASSERT_GE(stamps[k][i], stamps[k][i - 1]) << i;
      ASSERT_GE(stamps[k][i] + kMs, startNs + i * 5 * kMs + offset) << "record " << i << " came early";
    }
    EXPECT_LT(stamps[k][299], startNs + 299 * 5 * kMs + offset + 2000 * kMs);
  }

  RequestBlock b = run.session.block();
  int32_t r = 0;
  b.setU16(kOffCard, 0);
  b.setU16(kOffPort, 0);
  ASSERT_EQ(run.session.request(1, 21, &r), client::Status::Ok);  // kind 1's statistics
  ASSERT_EQ(r, RES_OK);
  EXPECT_EQ(b.u32(528 + 48), rec.drops);  // the device's lost count, and this client lost nothing
  expectStopped(run.stop());
}

TEST_F(ReplayTest, ASpeedFactorAsFastAndALoop) {
  Recording rec = record(200, 10 * kMs);  // 2 s
  TempFile file("speed.pcapng");
  ASSERT_TRUE(file.write(rec.file));
  struct Case {
    std::vector<std::string> args;
    size_t want;       // records read of each stream
    double atLeast, below;
  } cases[] = {
      {{"--speed", "4"}, 200, 0.45, 1.9},
      {{"--as-fast"}, 200, 0.0, 1.5},
      {{"--loop", "--speed", "10"}, 450, 0.4, 3.0},  // twice and more: 0.2 s a pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--replay", file.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Playing run;
    run.start(args);
    const Clock::time_point start = Clock::now();
    run.openAndStart();
    std::vector<std::vector<Bytes>> got;
    Clock::time_point last;
    run.readUntil({1, 3}, c.want, &got, &last);
    for (size_t i = 0; i < c.want; ++i) {
      ASSERT_EQ(got[0][i], rec.kind1[i % rec.kind1.size()]) << i;
      ASSERT_EQ(got[1][i], rec.kind3[i % rec.kind3.size()]) << i;
    }
    if (c.args[0] != "--loop") {
      EXPECT_EQ(got[0].size(), c.want);  // once: nothing more
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    EXPECT_GE(seconds, c.atLeast);
    EXPECT_LT(seconds, c.below);
    expectStopped(run.stop());
  }
}

// Runs qivserverd to its end: its exit status and every line it printed
// (standard output and error).
int runServer(const std::vector<std::string>& args, std::string* out) {
  ChildProcess p;
  std::vector<std::string> argv = {siblingProgram("qivserverd")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv, true)) return -1;
  std::string l;
  while (p.readLine(&l, kLimitMs)) *out += l + "\n";
  int st = p.wait(kLimitMs);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Bad input: a clear error and exit 1 (2 for options), before any client is
// served; a server that runs meanwhile and its client go on untouched.
TEST_F(ReplayTest, BadInputIsAClearErrorAndLeavesARunningServerAlone) {
  Recording rec = record(400, 5 * kMs);  // 2 s
  TempFile good("good.pcapng");
  ASSERT_TRUE(good.write(rec.file));
  TempFile text("text.pcapng");
  std::string words = "card 0 16\n";
  ASSERT_TRUE(text.write(Bytes(words.begin(), words.end())));
  TempFile ethernet("ethernet.pcapng");
  PcapngBuilder other;
  other.interfaceWith(1, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9);
  ASSERT_TRUE(ethernet.write(other.bytes()));
  TempFile cut("cut.pcapng");
  Bytes shorter = rec.file;
  shorter.resize(shorter.size() - 50);
  ASSERT_TRUE(cut.write(shorter));
  TempFile longer("long.pcapng");
  PcapngBuilder big;
  Bytes oversized = simRecord(0, 0, 1, 1, 0);
  oversized.resize(100);
  big.packet(big.interface(0, 16, 0, 1), kT0, oversized);
  ASSERT_TRUE(longer.write(big.bytes()));
  TempFile missing("missing.pcapng");

  // A server playing the good recording, with a client reading it.
  Playing run;
  run.start({"--replay", good.path});
  run.openAndStart({1});
  std::vector<std::vector<Bytes>> got;
  run.readUntil({1}, 20, &got);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      {{"--replay", missing.path}, 1, "qivserverd: cannot replay: " + missing.path + ": cannot open: "},
      {{"--replay", text.path}, 1, "qivserverd: cannot replay: " + text.path + ": not a pcapng file"},
      {{"--replay", ethernet.path}, 1, "has link type 1; the project's records have link type 147"},
      {{"--replay", cut.path}, 1, cut.path + ": the file ends inside the "},
      {{"--replay", longer.path}, 1, "holds 100 bytes; the stream's records are 54 bytes"},
      {{"--replay", good.path}, 1, "qivserverd: another server is running"},
      {{"--replay", good.path, "--speed", "0"}, 2, "qivserverd: bad --speed 0 (a factor from 0.001 to 1000)"},
      {{"--replay", good.path, "--speed", "2", "--as-fast"}, 2, "qivserverd: give one of --speed and --as-fast"},
      {{"--loop"}, 2, "qivserverd: --speed, --as-fast and --loop go with --replay FILE"},
      {{"--replay"}, 2, "qivserverd: missing value of --replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    std::string out;
    EXPECT_EQ(runServer(c.args, &out), c.code) << out;
    EXPECT_TRUE(contains(out, c.error)) << out;
  }
  // The running server and its client go on, undisturbed.
  const size_t before = got[0].size();
  std::vector<std::vector<Bytes>> more;
  run.readUntil({1}, 20, &more);
  for (size_t i = 0; i < more[0].size(); ++i) ASSERT_EQ(more[0][i], rec.kind1[before + i]) << i;

  // A stream the replayed card does not have: the device's refusal, as for
  // any card.
  RequestBlock b = run.session.block();
  int32_t r = 0;
  b.setU16(kOffCard, 0);
  b.setU16(kOffPort, 7);
  StreamSubtypes sub;
  ASSERT_TRUE(streamSubtypesOf(1, &sub));
  ASSERT_EQ(run.session.request(1, sub.start, &r), client::Status::Ok);
  EXPECT_NE(r, RES_OK);
  expectStopped(run.stop());
}

#ifndef _WIN32
// Another device library (the simulated one without its replay request,
// beside a copy of the server): --replay is refused, and says why.
TEST_F(ReplayTest, ReplayNeedsTheSimulatedDeviceLibrary) {
  Recording rec = record(5, kMs);
  TempFile good("other-lib.pcapng");
  ASSERT_TRUE(good.write(rec.file));
  char tmpl[] = "/tmp/qiv-replay-lib-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string copies[][2] = {{siblingProgram("qivserverd"), dir + "/qivserverd"},
                                   {QIV_QIVPORT_LIBRARY, dir + "/libqivport.so"},
                                   {QIV_UNMARKED_DEVSIM, dir + "/libdorudi.so"}};
  for (const auto& c : copies) {
    std::string cmd = "cp '" + c[0] + "' '" + c[1] + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ChildProcess p;
  ASSERT_TRUE(p.start({dir + "/qivserverd", "--replay", good.path}, true));
  std::string out, l;
  while (p.readLine(&l, kLimitMs)) out += l + "\n";
  int st = p.wait(kLimitMs);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  EXPECT_EQ(out, "qivserverd: --replay needs the simulated device library; " + dir +
                     "/libdorudi.so is another one (it has no entry point qiv_devsim_replay)\n");
  for (const auto& c : copies) std::remove(c[1].c_str());
  rmdir(dir.c_str());
}
#endif

}  // namespace
}  // namespace qiv
