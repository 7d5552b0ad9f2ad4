// Remote requests: the checks made before anything is written into a block,
// the runs an answer changed, the frames between the bridge and a session
// worker, and RemoteSession with its worker against the real server.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bridge/remote_request.h"
#include "bridge/remote_session.h"
#include "bridge/worker_frames.h"
#include "core/channel/request_block.h"
#include "tests/faults/fault_server.h"

namespace qiv::bridge {
namespace {

BlockPiece piece(uint16_t offset, size_t n, uint8_t fill = 0) {
  BlockPiece p;
  p.offset = offset;
  p.bytes.assign(n, fill);
  return p;
}

TEST(RemoteRequestCheck, RefusesWhatDoesNotFitTheArgumentArea) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<BlockPiece> pieces;
    bool allowed;
  } cases[] = {
      {"no pieces", 0, {}, true},
      {"the whole argument area", 1, {piece(524, 9476)}, true},
      {"the last byte", 1, {piece(9999, 1)}, true},
      {"the block's header", 1, {piece(523, 1)}, false},
      {"past the end", 1, {piece(9999, 2)}, false},
      {"an offset beyond the block", 1, {piece(10000, 0)}, false},
      {"more than the area in all", 1, {piece(524, 9000), piece(524, 477)}, false},
      {"the end of the session", kTypeEndSession, {}, false},
      {"65 pieces", 1, std::vector<BlockPiece>(65, piece(600, 1)), false},
      {"64 pieces", 1, std::vector<BlockPiece>(64, piece(600, 1)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(checkRemoteRequest(c.type, 0, c.pieces) == nullptr, c.allowed) << c.name;
}

TEST(RemoteRequestCheck, ChangedPiecesAreTheRunsTheAnswerChanged) {
  std::vector<uint8_t> before(kRequestBlockSize, 0), after(kRequestBlockSize, 0);
  after[10] = 1;  // outside the argument area: never reported
  after[528] = after[529] = 0xAA;
  after[9999] = 7;
  std::vector<BlockPiece> p = changedPieces(before.data(), after.data());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].offset, 528);
  EXPECT_EQ(p[0].bytes, (std::vector<uint8_t>{0xAA, 0xAA}));
  EXPECT_EQ(p[1].offset, 9999);
  // More runs than an answer holds: the last piece reaches over the rest, and
  // applying the pieces gives the answer back exactly.
  for (uint32_t off = 1000; off < 1000 + 2 * 100; off += 2) after[off] = 0x55;
  p = changedPieces(before.data(), after.data());
  ASSERT_EQ(p.size(), kMaxPieces);
  std::vector<uint8_t> rebuilt = before;
  for (const BlockPiece& b : p) std::memcpy(rebuilt.data() + b.offset, b.bytes.data(), b.bytes.size());
  EXPECT_TRUE(std::equal(rebuilt.begin() + kOffArgs, rebuilt.end(), after.begin() + kOffArgs));
}

TEST(WorkerFrames, DecodeOnlyWhatIsWhole) {
  QueuedRequest q;
  q.id = 42;
  q.type = 1;
  q.subtype = 19;
  q.pieces = {piece(524, 4, 1), piece(528, 2, 2)};
  std::vector<uint8_t> f = encodeRequest(q);
  uint32_t len;
  std::memcpy(&len, f.data(), 4);
  ASSERT_EQ(len, f.size() - 4);
  QueuedRequest back;
  ASSERT_TRUE(decodeRequest(f.data() + 4, len, &back));
  EXPECT_EQ(back.id, 42u);
  EXPECT_EQ(back.pieces.size(), 2u);
  EXPECT_EQ(back.pieces[1].bytes, (std::vector<uint8_t>{2, 2}));

  std::vector<uint8_t> payload(f.begin() + 4, f.end());
  std::vector<uint8_t> trailing = payload;
  trailing.push_back(0);
  std::vector<uint8_t> tooMany = payload;
  tooMany[12] = 65;  // the piece count (after id, type and subtype)
  tooMany[13] = 0;
  std::vector<uint8_t> longPiece = payload;
  longPiece[16] = 0xFF;  // the first piece's length
  longPiece[17] = 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {{"empty", {}},
             {"cut short", std::vector<uint8_t>(payload.begin(), payload.end() - 1)},
             {"trailing bytes", trailing},
             {"65 pieces", tooMany},
             {"a piece longer than the frame", longPiece}};
  for (const Case& c : bad) EXPECT_FALSE(decodeRequest(c.bytes.data(), c.bytes.size(), &back)) << c.name;

  RemoteAnswer a;
  a.status = ReplyStatus::Answered;
  a.result = 100;
  a.text = "card 9 does not exist";
  a.written = {piece(540, 4, 9)};
  f = encodeAnswer(7, a);
  uint64_t id = 0;
  RemoteAnswer got;
  ASSERT_TRUE(decodeAnswer(f.data() + 4, f.size() - 4, &id, &got));
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(got.text, a.text);
  EXPECT_EQ(got.written.size(), 1u);
  f[4 + 8] = 9;  // a status no answer has
  EXPECT_FALSE(decodeAnswer(f.data() + 4, f.size() - 4, &id, &got));
}

// A remote client's session in its worker, against the real server.
class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useOwnObjectNamespace();
    test::useDeviceConfig("card 0 1\ncard 1 1\ncard-event 0\nslow 177 1500\n");
    server_.start();
  }
  // Answers as they come.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, RemoteAnswer>> got;
    RemoteSession::Answer fn() {
      return [this](uint64_t id, const RemoteAnswer& a) {
        std::lock_guard<std::mutex> l(mu);
        got.emplace_back(id, a);
        cv.notify_all();
      };
    }
    bool waitFor(size_t n, int ms) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
  };
  static RemoteSession::Queued request(uint64_t id, uint16_t type, uint16_t subtype, uint16_t card) {
    RemoteSession::Queued q;
    q.id = id;
    q.type = type;
    q.subtype = subtype;
    BlockPiece p;
    p.offset = kOffCard;
    p.bytes = {static_cast<uint8_t>(card), 0};
    q.pieces.push_back(p);
    return q;
  }
  // Card records of processes other than this one.
  static int cardsHeldByOthers() {
    auto st = test::serverStatus();
    int n = 0;
    for (uint32_t i = 0; i < st->cardRecordCount; ++i) n += st->cards[i].clientPid != port::currentProcessId();
    return n;
  }
  test::FaultServer server_;
};

TEST_F(RemoteSessionTest, TheClientsCardIsItsOwnAndGoesWithIt) {
  Answers answers;
  RemoteSession s(test::siblingProgram("qivbridge-session"), answers.fn());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.submit(request(1, 0, 10, 0)));   // open card 0
  ASSERT_TRUE(s.submit(request(2, 0, 10, 9)));   // a card that does not exist
  ASSERT_TRUE(answers.waitFor(2, 15000));
  EXPECT_EQ(answers.got[0].first, 1u);
  EXPECT_EQ(answers.got[0].second.status, ReplyStatus::Answered);
  EXPECT_EQ(answers.got[0].second.result, RES_OK);
  EXPECT_EQ(answers.got[1].second.result, 100);  // the device's code, with its text
  EXPECT_NE(answers.got[1].second.text.find("card 9"), std::string::npos) << answers.got[1].second.text;
  ASSERT_TRUE(test::pollUntil([] { return cardsHeldByOthers() == 1; }, 2000));  // the worker holds it
  s.stop();
  EXPECT_TRUE(test::pollUntil([] { return cardsHeldByOthers() == 0; }, 3000)) << "the card outlived its client";
}

TEST_F(RemoteSessionTest, AFullQueueIsBusyAndAKilledWorkerEndsTheSession) {
  Answers answers;
  RemoteSession s(test::siblingProgram("qivbridge-session"), answers.fn());
  ASSERT_TRUE(s.start());
  // Device information takes 1.5 s here: the queue fills behind it.
  size_t taken = 0;
  for (uint64_t id = 1; id <= RemoteSession::kQueuedRequests + 4; ++id) taken += s.submit(request(id, 0, 11, 0));
  EXPECT_GE(taken, RemoteSession::kQueuedRequests);
  EXPECT_LE(taken, RemoteSession::kQueuedRequests + 1);
  ASSERT_TRUE(answers.waitFor(1, 10000));
  s.killWorker();
  ASSERT_TRUE(answers.waitFor(taken, 10000));
  // After the worker died, nothing more was served: the session is gone.
  EXPECT_TRUE(s.serverGone());
  EXPECT_EQ(answers.got.back().second.status, ReplyStatus::ServerGone);
  s.stop();
  EXPECT_TRUE(test::pollUntil([] { return cardsHeldByOthers() == 0; }, 3000));
}

}  // namespace
}  // namespace qiv::bridge
