// Replay in the simulated device library: the configuration line and the
// recording it names (in process), then recordings played through the
// library's entry points as the server calls them. Timing is checked with
// generous limits only (never early; roughly the recorded length); its
// precision is qivbench replay's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devsim/config.h"
#include "devsim/models.h"
#include "devsim/replay.h"
#include "devsim/replay_entry.h"
#include "tests/devsim/sim_library.h"
#include "tests/support/pcapng_builder.h"

namespace qiv::devsim::test {
namespace {

using qiv::test::PcapngBuilder;
using qiv::test::simRecord;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kT0 = 1767225600ull * 1000000000ull;  // 2026-01-01, in ns
constexpr uint64_t kMs = 1000000;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A folder of the test's own for recordings.
class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/qiv-replay-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~Files() {
    for (const std::string& f : made_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const char* name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    made_.push_back(path);
    return path;
  }
  std::string path(const char* name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> made_;
};

// A recording of card 0 (model 16): kind 1 and kind 3 on port 0, `count`
// records each, one every `stepNs`, kind 3 half a step later; record i of
// kind 1 carries `drops` lost before it every tenth record, and the record
// after a loss its overflow mark, as a client had them.
struct Recording {
  Bytes file;
  std::vector<Bytes> kind1, kind3;
  std::vector<uint64_t> time1;
  uint64_t drops = 0;
};
Recording record(uint32_t count, uint64_t stepNs, uint32_t dropsEvery = 0) {
  Recording r;
  PcapngBuilder b;
  uint32_t a = b.interface(0, 16, 0, 1);
  uint32_t c = b.interface(0, 16, 0, 3);
  uint32_t seq = 1;
  for (uint32_t i = 0; i < count; ++i) {
    bool lost = dropsEvery != 0 && i % dropsEvery == dropsEvery - 1;
    if (lost) seq += 2;
    Bytes one = simRecord(0, 0, 1, seq++, i, lost);
    b.packet(a, kT0 + i * stepNs, one, lost ? 2 : -1);
    r.drops += lost ? 2 : 0;
    r.kind1.push_back(one);
    r.time1.push_back(i * stepNs);
    Bytes three = simRecord(0, 0, 3, i + 1, i);
    b.packet(c, kT0 + i * stepNs + stepNs / 2, three);
    r.kind3.push_back(three);
  }
  b.statistics(a, kT0 + count * stepNs, count, r.drops);
  r.file = b.bytes();
  return r;
}

// ---- The configuration line. ----------------------------------------------

struct Parsed {
  bool ok;
  std::string err;
  Config c;
};
std::unique_ptr<Parsed> parse(const std::string& text, const char* baseDir = nullptr,
                              const ReplayRequest* request = nullptr) {
  auto p = std::make_unique<Parsed>();
  setDefaults(&p->c);
  char err[1024] = "";
  p->ok = parseConfig(text.c_str(), &p->c, err, sizeof err, baseDir, request);
  p->err = err;
  return p;
}

TEST(ReplayConfig, TheLineNamesTheRecordingAndHowToPlayIt) {
  Files files;
  std::string rec = files.write("two streams.pcapng", record(10, kMs).file);
  struct Case {
    std::string line;
    double speed;
    bool asFast, loop;
  } cases[] = {
      {"replay \"" + rec + "\"", 1.0, false, false},
      {"replay \"" + rec + "\" speed 2.5 loop", 2.5, false, true},
      {"replay \"" + rec + "\" loop as-fast # comment", 1.0, true, true},
      {"replay \"two streams.pcapng\" speed 0.5", 0.5, false, false},  // from the configuration file's folder
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    auto p = parse(k.line + "\n", (files.dir() + "/").c_str());
    ASSERT_TRUE(p->ok) << p->err;
    const ReplayPlan& r = p->c.replay;
    EXPECT_TRUE(r.on);
    EXPECT_EQ(std::string(r.path), rec);
    EXPECT_EQ(r.speed, k.speed);
    EXPECT_EQ(r.asFast, k.asFast);
    EXPECT_EQ(r.loop, k.loop);
    ASSERT_EQ(r.streamCount, 2);
    EXPECT_EQ(r.records, 20u);
    EXPECT_EQ(r.streams[1].kind, 3u);
    EXPECT_EQ(r.streams[1].records, 10u);
    // The recording's card replaces the built-in ones.
    EXPECT_TRUE(p->c.cards[0].present && p->c.cards[0].replayed);
    EXPECT_EQ(p->c.cards[0].model, 16u);
    EXPECT_FALSE(p->c.cards[1].present);
    EXPECT_FALSE(p->c.cards[3].present);
  }
  // With card lines: other cards besides, and a recorded port the model lacks
  // is added to the card.
  PcapngBuilder b;
  b.interface(2, 2, 3, 1);  // model 2 has one port of kind 1
  b.interface(2, 2, 0, 18);
  std::string odd = files.write("odd.pcapng", b.bytes());
  auto p = parse("card 5 32\nreplay " + odd + "\n");
  ASSERT_TRUE(p->ok) << p->err;
  EXPECT_TRUE(p->c.cards[5].present && !p->c.cards[5].replayed);
  EXPECT_TRUE(p->c.cards[2].replayed);
  EXPECT_EQ(p->c.cards[2].ports[1], 4);
  EXPECT_EQ(p->c.cards[2].ports[18], 1);
  EXPECT_EQ(p->c.cards[2].ports[3], -1);
  char words[4096];
  describePlan(p->c.replay, words, sizeof words);
  EXPECT_TRUE(contains(words, "playing " + odd + " at the recorded pace, once: 0 records of 2 streams")) << words;
  EXPECT_TRUE(contains(words, "card 2 (model 2) port 3 kind 1: 0 records; not a stream the server registers")) << words;
}

TEST(ReplayConfig, BadLinesAndBadRecordingsAreRefusedWithTheirReason) {
  Files files;
  const std::string good = files.write("good.pcapng", record(5, kMs).file);
  std::string text = "card 0 16\n";
  const std::string notPcapng = files.write("text.pcapng", Bytes(text.begin(), text.end()));
  PcapngBuilder other;
  other.interfaceWith(1, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9);
  const std::string otherLink = files.write("ethernet.pcapng", other.bytes());
  Bytes cut = record(5, kMs).file;
  cut.resize(cut.size() - 100);
  const std::string truncated = files.write("cut.pcapng", cut);
  PcapngBuilder longer;
  Bytes big = simRecord(0, 0, 1, 1, 0);
  big.resize(80);
  longer.packet(longer.interface(0, 16, 0, 1), kT0, big);
  const std::string tooLong = files.write("long.pcapng", longer.bytes());
  PcapngBuilder absent;
  Bytes none = simRecord(0, 0, 1, 1, 0);
  none[4] = 0;  // presence field 0
  absent.packet(absent.interface(0, 16, 0, 1), kT0, none);
  const std::string noRecord = files.write("absent.pcapng", absent.bytes());
  PcapngBuilder twoModels;
  twoModels.interface(1, 16, 0, 1);
  twoModels.interface(1, 32, 0, 3);
  const std::string models = files.write("models.pcapng", twoModels.bytes());
  PcapngBuilder noStreams;
  const std::string empty = files.write("empty.pcapng", noStreams.bytes());
  const std::string missing = files.dir() + "/missing.pcapng";

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"replay\n", "line 1: expected: replay <file> [speed <factor> | as-fast] [loop]"},
      {"replay " + good + " speed\n", "line 1: expected: replay"},
      {"replay " + good + " speed 0\n", "line 1: the speed must be a factor from 0.001 to 1000, not '0'"},
      {"replay " + good + " speed fast\n", "not 'fast'"},
      {"replay " + good + " speed 1e2\n", "not '1e2'"},  // digits and a point only, whatever the locale
      {"replay " + good + " speed -2\n", "not '-2'"},
      {"replay " + good + " speed 1001\n", "not '1001'"},
      {"replay " + good + " as-fast speed 2\n", "give one of speed <factor> and as-fast"},
      {"replay " + good + " loop loop\n", "loop is given twice"},
      {"replay " + good + " twice\n", "'twice' is not a replay option"},
      {"replay \"" + good + "\n", "a quoted word has no closing quote"},
      {"replay " + good + "\n\nreplay " + good + "\n", "line 3: a second replay line (line 1 has one)"},
      {"card 0 32\nreplay " + good + "\n", "line 2: card 0 is a card of the recording"},
      {"replay " + good + "\nports 0 1 0\n", "line 1: card 0 of the recording has port 0 of kind 1, but a ports line gives it 0"},
      {"replay " + missing + "\n", "line 1: " + missing + ": cannot open: No such file or directory"},
      {"replay " + files.dir() + "\n", files.dir() + ": cannot read at byte 0: Is a directory"},
      {"replay " + notPcapng + "\n", notPcapng + ": not a pcapng file"},
      {"replay " + otherLink + "\n", "has link type 1; the project's records have link type 147"},
      {"replay " + truncated + "\n", truncated + ": the file ends inside the block at byte"},
      {"replay " + tooLong + "\n", "holds 80 bytes; the stream's records are 54 bytes"},
      {"replay " + noRecord + "\n", "has a presence field of 0: no record"},
      {"replay " + models + "\n", "card 1 is of model 16 in one stream and of model 32 in qiv-1-0-3"},
      {"replay " + empty + "\n", "the recording has no streams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse(c.text);
    EXPECT_FALSE(p->ok);
    EXPECT_TRUE(contains(p->err, c.error)) << p->err;
  }
  // The replay a program asks for: errors without a line; with a replay line
  // in the file too, refused.
  ReplayRequest ask{missing.c_str(), 1.0, false, false};
  auto p = parse("", nullptr, &ask);
  EXPECT_EQ(p->err, missing + ": cannot open: No such file or directory");
  ReplayRequest slow{good.c_str(), 0.0001, false, false};
  EXPECT_TRUE(contains(parse("", nullptr, &slow)->err, "the speed must be a factor from 0.001 to 1000, not 0.0001"));
  ReplayRequest fine{good.c_str(), 1.0, false, false};
  EXPECT_TRUE(parse("queue 64\n", nullptr, &fine)->ok);
  EXPECT_TRUE(contains(parse("replay " + good + "\n", nullptr, &fine)->err,
                       "line 1: the configuration file has a replay line already"));
}

// ---- Playing, through the library's entry points. --------------------------

class Replay : public ::testing::Test {
 protected:
  void load(const std::string& config, ReplayAsk* ask = nullptr) {
    std::string err;
    ASSERT_TRUE(lib.load(config.c_str(), &err, nullptr, ask)) << err;
  }
  void openCard(uint16_t card) { ASSERT_EQ(lib.open(card), 1) << lib.lastError(); }

  // Reads every record waiting on (card, port, kind) into *out, each with
  // the time it was read.
  int drain(uint16_t card, uint16_t port, uint32_t kind, std::vector<Bytes>* out,
            std::vector<Clock::time_point>* at = nullptr) {
    const KindInfo& k = *kindInfo(kind);
    int n = 0;
    for (;;) {
      Bytes rec(k.recordSize, 0xEE);
      EXPECT_EQ(lib.call(k.readOrd, {card, port, SimLibrary::addr(rec.data())}), 1);
      if (rd32(rec.data() + k.presenceOffset) == 0) return n;
      out->push_back(rec);
      if (at != nullptr) at->push_back(Clock::now());
      ++n;
    }
  }
  // Reads until `want` records came, waiting on the event in between.
  void readAll(Event& ev, uint16_t card, uint16_t port, uint32_t kind, size_t want, std::vector<Bytes>* out,
               std::vector<Clock::time_point>* at = nullptr) {
    while (out->size() < want) {
      if (drain(card, port, kind, out, at) > 0) continue;
      ASSERT_TRUE(ev.wait()) << "no record after " << out->size();
    }
  }

  Files files;
  SimLibrary lib;
};

// The recorded bytes, in order, at the recorded pace: no record before its
// time, the whole about as long as the recording; the recorded losses count
// as the stream's losses and the marks stay in the bytes.
TEST_F(Replay, RecordsComeInOrderAsRecordedAtTheRecordedPace) {
  Recording r = record(200, 5 * kMs, 10);  // 1 s
  load("replay " + files.write("rec.pcapng", r.file) + "\n");
  openCard(0);
  EXPECT_EQ(lib.model(0), 16u);
  Event ev1, ev3;
  const KindInfo& k1 = *kindInfo(1);
  const KindInfo& k3 = *kindInfo(3);
  ASSERT_EQ(lib.call(k1.registerOrd, {0, 0, ev1.h}), 1);
  ASSERT_EQ(lib.call(k3.registerOrd, {0, 0, ev3.h}), 1);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(lib.call(k1.startOrd, {0, 0}), 1);
  ASSERT_EQ(lib.call(k3.startOrd, {0, 0}), 1);
  std::vector<Bytes> got1, got3;
  std::vector<Clock::time_point> at1;
  readAll(ev1, 0, 0, 1, r.kind1.size(), &got1, &at1);
  readAll(ev3, 0, 0, 3, r.kind3.size(), &got3);
  EXPECT_EQ(got1, r.kind1);
  EXPECT_EQ(got3, r.kind3);
  for (size_t i = 0; i < at1.size(); ++i) {
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(at1[i] - start).count();
    ASSERT_GE(after + 1000000, static_cast<long long>(r.time1[i])) << "record " << i << " came early";
  }
  double seconds = std::chrono::duration<double>(at1.back() - start).count();
  EXPECT_GT(seconds, 0.99);
  EXPECT_LT(seconds, 3.0);
  Block b;
  ASSERT_EQ(lib.call(38, {0, 0, b.at(528)}), 1);
  EXPECT_EQ(b.u32(528), 200u + r.drops);  // produced: the records and the recorded losses
  EXPECT_EQ(b.u32(532), 200u);            // handed out
  EXPECT_EQ(b.u32(528 + 48), r.drops);    // lost: the recording's
  EXPECT_EQ(drain(0, 0, 1, &got1), 0);    // once: nothing more
}

TEST_F(Replay, ASpeedFactorAndAsFast) {
  Recording r = record(100, 10 * kMs);  // 1 s
  std::string rec = files.write("rec.pcapng", r.file);
  struct Case {
    const char* how;
    double atLeast, below;
  } cases[] = {{" speed 4", 0.24, 0.9}, {" as-fast", 0.0, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SimLibrary fresh;
    std::string err;
    ASSERT_TRUE(fresh.load(("queue 16\nreplay " + rec + c.how + "\n").c_str(), &err)) << err;
    ASSERT_EQ(fresh.open(0), 1);
    Event ev;
    const KindInfo& k = *kindInfo(1);
    ASSERT_EQ(fresh.call(k.registerOrd, {0, 0, ev.h}), 1);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(fresh.call(k.startOrd, {0, 0}), 1);
    std::vector<Bytes> got;
    while (got.size() < r.kind1.size()) {
      Bytes rec1(k.recordSize);
      ASSERT_EQ(fresh.call(k.readOrd, {0, 0, SimLibrary::addr(rec1.data())}), 1);
      if (rd32(rec1.data() + 4) != 0) {
        got.push_back(rec1);
      } else {
        ASSERT_TRUE(ev.wait()) << got.size();
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(got, r.kind1);  // as fast as read: a 16-record queue, and not one lost
    EXPECT_GE(seconds, c.atLeast);
    EXPECT_LT(seconds, c.below);
    Block b;
    ASSERT_EQ(fresh.call(38, {0, 0, b.at(528)}), 1);
    EXPECT_EQ(b.u32(528 + 48), 0u);
  }
}

TEST_F(Replay, ALoopPlaysTheRecordingAgainAndAgain) {
  Recording r = record(10, 2 * kMs);
  load("replay " + files.write("rec.pcapng", r.file) + " loop speed 2\n");
  openCard(0);
  Event ev;
  const KindInfo& k = *kindInfo(3);
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  std::vector<Bytes> got;
  readAll(ev, 0, 0, 3, 35, &got);
  for (size_t i = 0; i < 35; ++i) ASSERT_EQ(got[i], r.kind3[i % 10]) << i;
}

// A stopped stream's timeline goes on: what falls due while it is stopped is
// passed over. A card opened anew plays the recording from its start.
TEST_F(Replay, StopPassesOverAndAReopenedCardStartsAgain) {
  Recording r = record(400, 5 * kMs);  // 2 s
  load("replay " + files.write("rec.pcapng", r.file) + "\n");
  openCard(0);
  Event ev;
  const KindInfo& k = *kindInfo(1);
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  std::vector<Bytes> got;
  readAll(ev, 0, 0, 1, 5, &got);
  ASSERT_EQ(lib.call(k.stopOrd, {0, 0}), 1);
  drain(0, 0, 1, &got);
  const size_t before = got.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some 60 records fall due meanwhile
  EXPECT_EQ(drain(0, 0, 1, &got), 0);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  readAll(ev, 0, 0, 1, before + 1, &got);
  const uint32_t lastSeq = rd32(got[before - 1].data() + 16);
  const uint32_t nextSeq = rd32(got[before].data() + 16);
  EXPECT_GE(nextSeq, lastSeq + 40) << "records due while stopped were handed out";
  EXPECT_LT(nextSeq, 400u);

  ASSERT_EQ(lib.close(0), 1);
  openCard(0);
  Event ev2;
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev2.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  std::vector<Bytes> again;
  readAll(ev2, 0, 0, 1, 3, &again);
  EXPECT_EQ(again[0], r.kind1[0]);
  EXPECT_EQ(again[1], r.kind1[1]);
}

// The replayed card's other streams exist and produce nothing; a card of the
// recording has the ports its streams use.
TEST_F(Replay, StreamsTheFileDoesNotHoldStayQuiet) {
  Recording r = record(20, kMs);
  load("replay " + files.write("rec.pcapng", r.file) + "\n");
  openCard(0);
  Event ev;
  const KindInfo& k2 = *kindInfo(2);
  ASSERT_EQ(lib.call(k2.registerOrd, {0, 1, ev.h}), 1);  // model 16 has three ports of kind 2
  ASSERT_EQ(lib.call(k2.startOrd, {0, 1}), 1);
  EXPECT_FALSE(ev.wait(200));
  std::vector<Bytes> got;
  EXPECT_EQ(drain(0, 1, 2, &got), 0);
  EXPECT_EQ(lib.open(1), 100);  // the recording's card alone
  EXPECT_TRUE(contains(lib.lastError(), "the simulated cards are: 0")) << lib.lastError();
}

// A file that changes under the replay ends that stream's play, says why on
// stderr, and leaves the rest working.
TEST_F(Replay, AFileCutWhilePlayingEndsThatStreamOnly) {
  Recording r = record(100, kMs);
  std::string rec = files.write("rec.pcapng", r.file);
  load("replay " + rec + " as-fast\n");
  ASSERT_EQ(truncate(rec.c_str(), static_cast<off_t>(r.file.size() / 2)), 0);
  openCard(0);
  Event ev;
  const KindInfo& k = *kindInfo(1);
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  std::vector<Bytes> got;
  for (int quiet = 0; quiet < 3;) {
    if (drain(0, 0, 1, &got) == 0) quiet += ev.wait(300) ? 0 : 1;
  }
  EXPECT_GT(got.size(), 10u);
  EXPECT_LT(got.size(), 60u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], r.kind1[i]);
  EXPECT_EQ(lib.model(0), 16u);
  EXPECT_EQ(lib.close(0), 1);
}

// The replay thread sleeps between records, also once the file has been read
// to its end and only records held ahead are left to release.
TEST_F(Replay, TheReplayThreadWaitsBetweenRecords) {
  Recording r = record(12, 100 * kMs);  // 1.1 s, all of it read ahead at the start
  load("replay " + files.write("rec.pcapng", r.file) + "\n");
  openCard(0);
  Event ev;
  const KindInfo& k = *kindInfo(1);
  ASSERT_EQ(lib.call(k.registerOrd, {0, 0, ev.h}), 1);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu();
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(lib.call(k.startOrd, {0, 0}), 1);
  std::vector<Bytes> got;
  readAll(ev, 0, 0, 1, r.kind1.size(), &got);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(got, r.kind1);
  EXPECT_LT(cpu() - before, wall / 2) << "the replay thread did not sleep";
}

// qiv_devsim_replay: before the first call it plays the recording besides the
// configuration file and says what it plays; a file it cannot use is a
// configuration error of every call, with the reason.
TEST_F(Replay, TheReplayRequestOfTheHostingProgram) {
  Recording r = record(50, kMs, 10);
  ReplayAsk ask;
  ask.path = files.write("rec.pcapng", r.file);
  ask.speed = 3;
  ask.loop = true;
  load("queue 32\n", &ask);
  EXPECT_EQ(ask.result, 1);
  EXPECT_EQ(ask.answer, "playing " + ask.path + " at 3 times the recorded pace, in a loop: 100 records of 2 streams "
                        "over 0.049 s\n"
                        "card 0 (model 16) port 0 kind 1: 50 records, 10 lost in the recording; registered when the "
                        "card is opened\n"
                        "card 0 (model 16) port 0 kind 3: 50 records; registered when the card is opened");
  openCard(0);
  auto again = reinterpret_cast<ReplayEntry>(dlsym(lib.handle(), kReplayEntryName));
  ASSERT_NE(again, nullptr);
  char out[512];
  EXPECT_EQ(again(ask.path.c_str(), 1.0, 0, 0, out, sizeof out), 106);  // too late: nothing changes
  EXPECT_TRUE(contains(out, "has read its configuration already")) << out;

  SimLibrary bad;
  ReplayAsk nothing;
  nothing.path = files.path("missing.pcapng");
  std::string err;
  ASSERT_TRUE(bad.load(nullptr, &err, nullptr, &nothing)) << err;
  EXPECT_EQ(nothing.result, 107);
  EXPECT_EQ(nothing.answer, nothing.path + ": cannot open: No such file or directory");
  EXPECT_EQ(bad.open(0), 107);
  EXPECT_EQ(bad.lastError(), nothing.answer);
}

}  // namespace
}  // namespace qiv::devsim::test
