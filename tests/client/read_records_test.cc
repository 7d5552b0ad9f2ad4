// The client library's record reads against a stand-in server in this process
// that serves the login channel and one client channel, and answers each
// request from the test's own handler: a server without the batch read
// (answers 25 to it), and a server whose batch answers the test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/qivclient.h"
#include "qivclient/qivclient_c.h"
#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "port/port.h"
#include "tests/client/stand_in_channel.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

// Each test builds a StandInServer whose thread waits for a login, opens that client's channel and
// hands its requests to the test's handler until the session ends. The test thread meanwhile calls
// the client library, then checks both what it returned and which requests arrived. Handlers run
// on the server's thread, and what they record is read after the client call has returned. One
// session must end before the same server takes the next login.
constexpr int kWaitMs = 10000;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { test::useOwnObjectNamespace(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// Serves logins and the requests of each session with `handler`, one at a
// time, until destroyed. The type and subtype of every request are logged.
class StandInServer {
 public:
  using Handler = std::function<void(const RequestBlock&)>;
  explicit StandInServer(Handler h) : handler_(std::move(h)) {
    req_ = port::createEvent(kLoginReqName);
    ack_ = port::createEvent(kLoginAckName);
    mem_ = port::createMapping(kLoginMemName, kLoginSlotSize);
    slot_ = static_cast<std::atomic<uint32_t>*>(port::mapView(mem_));
    thread_ = std::thread([this] { run(); });
  }
  // Stops and joins the thread before releasing the slot and the handles that run() still uses.
  // The 20 ms waits in run() let it notice stop_ when no request comes.
  ~StandInServer() {
    stop_ = true;
    thread_.join();
    port::unmapView(slot_);
    for (port::Handle h : {req_, ack_, mem_}) port::closeHandle(h);
  }
  std::vector<std::pair<uint16_t, uint16_t>> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  size_t countOfType(uint16_t type) {
    size_t n = 0;
    for (auto& r : requests()) n += r.first == type;
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      if (port::waitEvent(req_, 20) != port::kWaitSignalled) continue;
      test::StandInChannel c;
      // The slot holds the client's process id at this point. It names the channel to open, so it
      // has to be read before the server's own id overwrites it, and the block is opened before
      // the acknowledgement lets the client go on.
      c.open(slot_->load());
      const RequestBlock b = c.block;
      slot_->store(port::currentProcessId());
      port::setEvent(ack_);
      bool serving = true;
      while (serving && !stop_) {
        if (port::waitEvent(c.req, 20) != port::kWaitSignalled) continue;
        {
          std::lock_guard<std::mutex> l(mu_);
          // Logged before the handler and the acknowledgement, so a request the client has had
          // answered is already there when the test counts.
          log_.push_back({b.type(), b.subtype()});
        }
        // The end of a session is acknowledged like any request but does not reach the handler.
        // Leaving the loop closes the channel and makes the thread ready for another login.
        if (b.type() == kTypeEndSession)
          serving = false;
        else
          handler_(b);
        port::setEvent(c.ack);
      }
      c.close();
    }
  }

  Handler handler_;
  port::Handle req_, ack_, mem_;
  std::atomic<uint32_t>* slot_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<uint16_t, uint16_t>> log_;
  std::thread thread_;
};

// Kind 4: 288-byte records, presence field at byte 2, one-record read subtype 12.
constexpr uint16_t kKind = 4;
constexpr uint32_t kSize = 288;
// Fills the record with the low byte of the tag, then writes presence at bytes 2 to 5 and the full
// tag at bytes 16 to 19. Tag 12 gives bytes of 0x0C around those two fields. Copying avoids a
// misaligned access at offset 2.
std::vector<uint8_t> record(uint32_t tag, uint32_t presence = 1) {
  std::vector<uint8_t> r(kSize, static_cast<uint8_t>(tag));
  std::memcpy(r.data() + 2, &presence, 4);
  std::memcpy(r.data() + 16, &tag, 4);
  return r;
}
uint32_t tagAt(const std::vector<uint8_t>& buf, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, buf.data() + i * kSize + 16, 4);
  return v;
}
uint32_t presenceAt(const std::vector<uint8_t>& buf, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, buf.data() + i * kSize + 2, 4);
  return v;
}

// A ring of records the stand-in hands out, through either read.
struct Ring {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> records;
  void oneRecord(const RequestBlock& b) {  // family 4 subtype 12 into 528
    std::lock_guard<std::mutex> l(mu);
    b.setResult(RES_OK);
    if (records.empty()) {
      b.setU32(530, 0);
      return;
    }
    std::memcpy(b.at(528), records.front().data(), kSize);
    records.pop_front();
  }
  void batch(const RequestBlock& b) {
    std::lock_guard<std::mutex> l(mu);
    uint32_t max = b.u32(kOffBatchMax);
    uint32_t n = 0;
    while (!records.empty() && n < kBatchRecordSpace / kSize && (max == 0 || n < max)) {
      std::memcpy(b.at(kOffBatchRecords + n * kSize), records.front().data(), kSize);
      records.pop_front();
      n++;
    }
    b.setU32(kOffBatchCount, n);
    b.setU32(kOffBatchRecordSize, kSize);
    b.setU32(kOffBatchLost, 9);
    b.setU32(kOffBatchRemaining, static_cast<uint32_t>(records.size()));
    b.setResult(RES_OK);
  }
  // The stamped batch read: each record's stamp is its tag x 10, at the place
  // the layout gives (or `stampsAtOff` bytes off it).
  void stampedBatch(const RequestBlock& b, uint32_t stampsAtOff = 0) {
    std::lock_guard<std::mutex> l(mu);
    uint32_t max = b.u32(kOffBatchMax);
    uint32_t n = 0;
    std::vector<uint64_t> stamps;
    while (!records.empty() && n < batchStampedRoom(kSize) && (max == 0 || n < max)) {
      std::memcpy(b.at(kOffBatchRecords + n * kSize), records.front().data(), kSize);
      uint32_t tag;
      std::memcpy(&tag, records.front().data() + 16, 4);
      stamps.push_back(uint64_t{tag} * 10);
      records.pop_front();
      n++;
    }
    const uint32_t at = batchStampsAt(n, kSize);
    for (uint32_t i = 0; i < n; i++) b.setU64(at + 8 * i, stamps[i]);
    b.setU32(kOffBatchCount, n);
    b.setU32(kOffBatchRecordSize, kSize);
    b.setU32(kOffBatchLost, 9);
    b.setU32(kOffBatchRemaining, static_cast<uint32_t>(records.size()));
    b.setU32(kOffBatchStampsAt, at + stampsAtOff);
    b.setResult(RES_OK);
  }
};

TEST(ClientReadRecords, AServerWithoutTheBatchReadIsReadOneRecordAtATime) {
  Ring ring;
  for (uint32_t t = 1; t <= 12; t++) ring.records.push_back(record(t, t == 1 ? 1 | 0x8000 : 1));
  StandInServer server([&](const RequestBlock& b) {
    if (b.type() == kKind && b.subtype() == 12 && b.card() == 2 && b.port() == 3)
      ring.oneRecord(b);
    else
      b.setResult(RES_UNKNOWN_REQUEST);  // the batch read among them
  });

  // Through the C interface, as other languages use it.
  qiv_session* s = nullptr;
  ASSERT_EQ(qiv_login(&s), 0);
  // The buffer has 2980 bytes, ten records and 100 bytes over. The spare bytes are too few for
  // another record, so the first call must stop at ten.
  std::vector<uint8_t> buf(10 * kSize + 100);
  uint32_t count = 0, size = 0;
  int32_t result = 0;
  ASSERT_EQ(qiv_read_records(s, kKind, 2, 3, buf.data(), static_cast<uint32_t>(buf.size()), &count,
                             &size, &result, kWaitMs),
            0);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(result, RES_OK);
  EXPECT_EQ(presenceAt(buf, 0), 1u | 0x8000);  // the mark as the one-record read gave it
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(tagAt(buf, i), i + 1);
  ASSERT_EQ(qiv_read_records(s, kKind, 2, 3, buf.data(), static_cast<uint32_t>(buf.size()), &count,
                             &size, &result, kWaitMs),
            0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(tagAt(buf, 1), 12u);
  // The batch read was tried once; then each record was one request, and the
  // empty ring one more.
  EXPECT_EQ(server.countOfType(kTypeReadRecords), 1u);
  EXPECT_EQ(server.countOfType(kKind), 10u + 3u);
  EXPECT_EQ(qiv_end(s), 0);
}

// The first read asks for 50 and gets 32, then asks for the missing 18; 30 of the 80 records
// remain, so more is true. The second read asks for 50, gets those 30 and is told that none
// remain.
TEST(ClientReadRecords, BatchAnswersFillTheBufferAcrossRequests) {
  Ring ring;
  for (uint32_t t = 1; t <= 80; t++) ring.records.push_back(record(t));
  std::vector<uint32_t> maxes;
  StandInServer server([&](const RequestBlock& b) {
    if (b.type() == kTypeReadRecords && b.subtype() == 0 && b.u32(kOffBatchKind) == kKind) {
      maxes.push_back(b.u32(kOffBatchMax));
      ring.batch(b);
    } else {
      b.setResult(RES_UNKNOWN_REQUEST);
    }
  });
  client::Session s;
  ASSERT_EQ(s.login(), client::Status::Ok);
  std::vector<uint8_t> buf(50 * kSize);
  client::RecordsRead got;
  ASSERT_EQ(s.readRecords(kKind, 0, 1, buf.data(), static_cast<uint32_t>(buf.size()), &got, kWaitMs),
            client::Status::Ok);
  EXPECT_EQ(s.batchRead(), client::BatchRead::Yes);
  EXPECT_EQ(got.count, 50u);
  EXPECT_TRUE(got.more);
  EXPECT_EQ(got.lostCount, 9u);
  EXPECT_EQ(maxes, (std::vector<uint32_t>{50, 18}));  // 32 fit in one answer
  for (uint32_t i = 0; i < 50; i++) ASSERT_EQ(tagAt(buf, i), i + 1);
  ASSERT_EQ(s.readRecords(kKind, 0, 1, buf.data(), static_cast<uint32_t>(buf.size()), &got, kWaitMs),
            client::Status::Ok);
  EXPECT_EQ(got.count, 30u);
  EXPECT_FALSE(got.more);
  EXPECT_EQ(tagAt(buf, 29), 80u);
  EXPECT_EQ(maxes.size(), 3u);  // "none left" ends the read without another request

  // Forced to the one-record read, the same session uses the family's read.
  for (uint32_t t = 81; t <= 83; t++) ring.records.push_back(record(t));
  // The call below returns Ok because an answer came back; the refusal is in result. Forcing
  // one-record reads leaves what the session learned about the batch read as it was.
  s.useOneRecordReads(true);
  ASSERT_EQ(s.readRecords(kKind, 0, 1, buf.data(), static_cast<uint32_t>(buf.size()), &got, kWaitMs),
            client::Status::Ok);
  EXPECT_EQ(got.result, RES_UNKNOWN_REQUEST);  // this stand-in has no one-record read
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(s.batchRead(), client::BatchRead::Yes);
  s.end();
}

TEST(ClientReadRecords, AnswersThatDoNotFitAreRefusedAndBadArgumentsSendNothing) {
  // One scripted answer and what the client must make of it. status says whether the client
  // accepted the answer, while result is the server's own code, so a failure reported in a
  // consistent answer is still Ok.
  struct Answer {
    const char* what;
    uint32_t room;  // records the caller's buffer holds
    uint32_t count, size;
    int32_t result;
    client::Status status;
    uint32_t gotCount;
  };
  // The first three rows break one rule each. The third has room for 64 records, so 33 is within
  // what was asked and only the block's limit of 32 can refuse it.
  const Answer answers[] = {
      {"records of another size", 4, 1, 54, RES_OK, client::Status::Failed, 0},
      {"more than asked for", 4, 5, kSize, RES_OK, client::Status::Failed, 0},
      {"more than the block holds", 64, 33, kSize, RES_OK, client::Status::Failed, 0},
      {"a failure after some records keeps them", 4, 2, kSize, 88, client::Status::Ok, 2},
      {"a failure alone", 4, 0, kSize, 34, client::Status::Ok, 0},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    StandInServer server([&](const RequestBlock& b) {
      if (b.type() != kTypeReadRecords) {  // a server with the batch read only
        b.setResult(RES_UNKNOWN_REQUEST);
        return;
      }
      b.setU32(kOffBatchCount, a.count);
      b.setU32(kOffBatchRecordSize, a.size);
      b.setU32(kOffBatchRemaining, 0);
      b.setResult(a.result);
    });
    client::Session s;
    ASSERT_EQ(s.login(), client::Status::Ok);
    std::vector<uint8_t> buf(a.room * kSize);
    client::RecordsRead got;
    EXPECT_EQ(s.readRecords(kKind, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got, kWaitMs),
              a.status);
    if (a.status == client::Status::Ok) {
      EXPECT_EQ(got.count, a.gotCount);
      EXPECT_EQ(got.result, a.result);
    }
    // No room for one record, or a kind without records: no request at all.
    EXPECT_EQ(s.readRecords(kKind, 0, 0, buf.data(), kSize - 1, &got, kWaitMs),
              client::Status::BadArgument);
    EXPECT_EQ(s.readRecords(kKind, 0, 0, nullptr, kSize, &got, kWaitMs), client::Status::BadArgument);
    // A kind without records is reported through result with an Ok status, unlike the bad buffers
    // above. The count of 1 below is the scripted read alone.
    EXPECT_EQ(s.readRecords(17, 0, 0, buf.data(), kSize, &got, kWaitMs), client::Status::Ok);
    EXPECT_EQ(got.result, RES_STREAM_STATE);
    EXPECT_EQ(server.countOfType(kTypeReadRecords), 1u);
    s.end();
  }
}

// Stamped reads against servers of three kinds: one from before stamps
// (the batch read's subtype 0 only, no map request, no clock), one with the
// stamped batch read and the clock, and one whose stamped answer puts the
// stamps elsewhere than its layout says. None of them maps rings, so the
// reads go through the batch read.
TEST(ClientStamps, StampedReadsFallBackOnAServerWithoutStampsAndReadThemAs0) {
  struct Server {
    const char* what;
    bool stamps;
    uint32_t stampsAtOff;
  };
  for (const Server& sv : {Server{"a server from before stamps", false, 0}, Server{"a server with stamps", true, 0},
                           Server{"stamps elsewhere than the layout says", true, 8}}) {
    SCOPED_TRACE(sv.what);
    Ring ring;
    for (uint32_t t = 1; t <= 80; t++) ring.records.push_back(record(t));
    StandInServer server([&](const RequestBlock& b) {
      if (b.type() == kTypeReadRecords && b.subtype() == kSubtypeBatchPlain && b.u32(kOffBatchKind) == kKind)
        ring.batch(b);
      else if (sv.stamps && b.type() == kTypeReadRecords && b.subtype() == kSubtypeBatchStamped)
        ring.stampedBatch(b, sv.stampsAtOff);
      else if (sv.stamps && b.type() == kTypeServerClock && b.subtype() == 0) {
        b.setU64(kOffClockStampAtStart, 1000);
        b.setU64(kOffClockWallAtStart, 1700000000000000000ull);
        b.setU64(kOffClockNow, 2000);
        b.setResult(RES_OK);
      } else
        b.setResult(RES_UNKNOWN_REQUEST);
    });
    qiv_session* s = nullptr;
    ASSERT_EQ(qiv_login(&s), 0);
    uint64_t at = 9, wall = 9;
    int32_t result = 0;
    ASSERT_EQ(qiv_server_clock(s, &at, &wall, &result, kWaitMs), 0);
    EXPECT_EQ(result, sv.stamps ? RES_OK : RES_UNKNOWN_REQUEST);
    EXPECT_EQ(at, sv.stamps ? 1000u : 0u);
    EXPECT_EQ(wall, sv.stamps ? 1700000000000000000ull : 0u);

    // Room for 50 records and 40 stamps: 40 records at most.
    std::vector<uint8_t> buf(50 * kSize);
    std::vector<uint64_t> stamps(40, 0xEEEE);
    uint32_t count = 0, size = 0;
    int64_t gap = 0;
    const int st = qiv_read_records_stamped(s, kKind, 0, 1, buf.data(), static_cast<uint32_t>(buf.size()),
                                            stamps.data(), 40, &count, &size, &result, &gap, kWaitMs);
    if (sv.stampsAtOff != 0) {
      EXPECT_EQ(st, static_cast<int>(client::Status::Failed));  // an answer that is not what was asked
      EXPECT_EQ(qiv_end(s), 0);
      continue;
    }
    ASSERT_EQ(st, 0);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(gap, QIV_NO_GAP);
    for (uint32_t i = 0; i < 40; i++) {
      ASSERT_EQ(tagAt(buf, i), i + 1);
      ASSERT_EQ(stamps[i], sv.stamps ? uint64_t{i + 1} * 10 : 0u) << i;
    }
    // Without stamps asked for, the plain batch read as before.
    ASSERT_EQ(qiv_read_records(s, kKind, 0, 1, buf.data(), 10 * kSize, &count, &size, &result, kWaitMs), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(tagAt(buf, 0), 41u);
    EXPECT_EQ(qiv_read_records_stamped(s, kKind, 0, 1, buf.data(), kSize, stamps.data(), 0, &count, &size, &result,
                                       nullptr, kWaitMs),
              static_cast<int>(client::Status::BadArgument));
    // What went over the wire: each stamped layout was asked for once on the
    // old server (the map request's and the batch read's), and then never.
    size_t stampedAsks = 0, plainBatches = 0;
    for (auto [type, subtype] : server.requests()) {
      stampedAsks += (type == kTypeReadRecords || type == kTypeMapRing) && subtype == 1;
      plainBatches += type == kTypeReadRecords && subtype == 0;
    }
    EXPECT_EQ(stampedAsks, sv.stamps ? 3u : 2u);  // the map's and two stamped batch reads, or one of each
    EXPECT_EQ(plainBatches, sv.stamps ? 1u : 3u);
    EXPECT_EQ(qiv_end(s), 0);
  }
}

// Runs the same steps against a server that refuses whatever reaches its handler and one that
// knows both subtypes, through the C interface and then the C++ one. A refusal by the server comes
// back in result, while the call itself still succeeds.
TEST(ClientRingCapacity, AnOldServerAnswers25AndTheRingStaysAsMade) {
  struct Server {
    const char* what;
    bool knowsRingSizes;
  };
  for (const Server& sv : {Server{"a server without ring sizes", false}, Server{"a server with them", true}}) {
    SCOPED_TRACE(sv.what);
    struct Asked {
      uint16_t card, port;
      uint32_t kind, wanted;
    };
    std::vector<Asked> asked;
    StandInServer server([&](const RequestBlock& b) {
      if (!sv.knowsRingSizes || b.type() != kTypeRingCapacity || b.subtype() > 1) {
        b.setResult(RES_UNKNOWN_REQUEST);
        return;
      }
      if (b.subtype() == kSubtypeWakeFill) {
        b.setU32(kOffRingWakeFill, b.u32(kOffRingWanted));
        b.setResult(RES_OK);
        return;
      }
      asked.push_back({b.card(), b.port(), b.u32(kOffRingKind), b.u32(kOffRingWanted)});
      const bool fits = b.u32(kOffRingWanted) <= 5000;
      b.setU32(kOffRingCapacity, fits ? b.u32(kOffRingWanted) : 512);
      b.setU32(kOffRingCount, 7);
      b.setU32(kOffRingLost, 3);
      b.setU32(kOffRingMax, 58254);
      b.setU32(kOffRingAvailable, 5000);
      b.setResult(fits ? RES_OK : RES_RING_SIZE);
    });
    qiv_session* s = nullptr;
    ASSERT_EQ(qiv_login(&s), 0);
    // Starting at 99 shows that the call writes both values, since the old server's case expects
    // 0.
    uint32_t capacity = 99, available = 99;
    int32_t result = 0;
    // The C interface, as other languages use it.
    ASSERT_EQ(qiv_set_ring_capacity(s, kKind, 2, 3, 4000, &capacity, &available, &result, kWaitMs), 0);
    if (!sv.knowsRingSizes) {
      EXPECT_EQ(result, RES_UNKNOWN_REQUEST);
      EXPECT_EQ(capacity, 0u);
      EXPECT_EQ(available, 0u);
      // Reading goes on as before.
      EXPECT_EQ(server.countOfType(kTypeRingCapacity), 1u);
    } else {
      EXPECT_EQ(result, RES_OK);
      EXPECT_EQ(capacity, 4000u);
      EXPECT_EQ(available, 5000u);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].card, 2);
      EXPECT_EQ(asked[0].port, 3);
      EXPECT_EQ(asked[0].kind, kKind);
      EXPECT_EQ(asked[0].wanted, 4000u);
      ASSERT_EQ(qiv_set_ring_capacity(s, kKind, 2, 3, 9000, &capacity, &available, &result, kWaitMs), 0);
      EXPECT_EQ(result, RES_RING_SIZE);
      EXPECT_EQ(capacity, 512u);
    }
    int32_t fillResult = 0;
    ASSERT_EQ(qiv_set_wake_fill(s, kKind, 2, 3, 30, &fillResult, kWaitMs), 0);
    EXPECT_EQ(fillResult, sv.knowsRingSizes ? RES_OK : RES_UNKNOWN_REQUEST);
    // The server serves one session at a time, so this one must end before the C++ session below
    // can log in.
    EXPECT_EQ(qiv_end(s), 0);
    // The C++ interface hands out the answer's fields.
    client::Session cs;
    ASSERT_EQ(cs.login(), client::Status::Ok);
    client::RingCapacity got;
    ASSERT_EQ(cs.setWakeFill(kKind, 2, 3, 30, &got, kWaitMs), client::Status::Ok);
    EXPECT_EQ(got.result, sv.knowsRingSizes ? RES_OK : RES_UNKNOWN_REQUEST);
    EXPECT_EQ(got.wakeFill, sv.knowsRingSizes ? 30u : 0u);
    cs.end();
  }
  EXPECT_EQ(qiv_set_ring_capacity(nullptr, kKind, 0, 0, 1000, nullptr, nullptr, nullptr, kWaitMs), 6);
}

}  // namespace
}  // namespace qiv
