// The bridge's one session with the local server. The server knows a client
// by its process, so a process has one session: this link owns it, on a
// thread of its own, and serves every stream the bridge forwards through it.
//
// A feed is one stream (card, port, kind) that remote readers want. The link
// opens the card for its first feed and closes it after its last, starts the
// stream when it is wanted and stops it when it is not, and reads every
// serving feed with the batch read, in turns, handing the records in batches
// to a sink (the DDS writers of the streams, or a test's collector). The sink
// never makes the link wait: while it has no room the link reads nothing and
// the rings keep the records (and count what they must drop), so a slow
// network never slows the server.
//
// The link also watches the server: when it goes, every feed says so, and
// the link logs in again when a server runs and starts the wanted feeds anew.
// Tables are fixed: at most kMaxFeeds feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/thread_annotations.h"
#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "core/families/record_reads.h"
#include "core/families/stream_subtypes.h"
#include "port/port.h"

namespace qiv::bridge {

struct StreamKey {
  uint16_t card = 0;
  uint16_t port = 0;
  uint32_t kind = 0;
  bool operator==(const StreamKey& o) const { return card == o.card && port == o.port && kind == o.kind; }
};

// One batch of records, back to back, each as the batch read handed it out
// (with its overflow mark).
struct FeedBatch {
  uint64_t epoch = 0;
  uint64_t firstIndex = 0;  // records the feed handed out in its epoch before this batch
  uint32_t recordSize = 0;
  uint32_t count = 0;
  uint32_t lostBefore = 0;  // the subscription's lostCount before the batch
  uint32_t lostAfter = 0;   // and after it
  const uint8_t* data = nullptr;
  // The server's stamp of each record as wall time (ns since 1970 UTC), count
  // of them; null when the server gave none (every stamp not known).
  const uint64_t* stamps = nullptr;
};

class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // Called on the link's thread; must not wait for the network beyond a
  // bounded moment (the stream writers' own write of a batch when they are
  // idle: at most the DDS writer's 10 ms). False: not taken.
  virtual bool publish(const StreamKey& key, const FeedBatch& batch) = 0;
  // False while the sink could take no batch: the link then leaves the
  // records in the server's rings, which keep the oldest and count (and mark)
  // what they drop, exactly as for a local client that reads too slowly.
  virtual bool hasRoom() { return true; }
};

enum class FeedState { Starting, Serving, Refused, ServerGone };

struct FeedReport {
  StreamKey key;
  FeedState state = FeedState::Starting;
  uint64_t epoch = 0;      // while serving: new at every start of the stream
  int32_t result = 0;      // for Refused: the server's code (0: the bridge's own refusal)
  std::string text;        // for Refused: why, in words
  uint64_t published = 0;  // records handed to the sink
  uint64_t dropped = 0;    // records the sink did not take
};

// One card that answered its device information.
struct CardReport {
  uint16_t card = 0;
  uint32_t info[kDeviceInfoWords] = {};  // serial, firmware, ports, model code
};

// The streams the bridge serves: those of a card in its mask (cards 0 to 15)
// of a kind with records. The kind's record read when it serves k, with the
// kind's stream subtypes in *sub; else nullptr, with the code to report
// (RES_NOT_OPEN) in *result and why in words in *why (neither touched
// otherwise). The control loop refuses a demand with it before the link sees
// it; the link checks again as it starts the feed.
const RecordRead* servableStream(uint16_t cardMask, const StreamKey& k, StreamSubtypes* sub, int32_t* result,
                                 std::string* why);

constexpr size_t kMaxFeeds = 32;
// Records per ring the link asks for (the server may give less).
constexpr uint32_t kFeedRingRecords = 32768;
// Bytes of records in one batch at most (one DDS sample).
constexpr uint32_t kFeedBatchBytes = 64 * 1024;

class ServerLink {
 public:
  ServerLink(FeedSink* sink, uint16_t cardMask);
  ~ServerLink();  // stop()
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  bool start();
  // Stops every stream, closes every card, ends the session, joins.
  void stop();

  // The streams the bridge wants served now (the control thread's view;
  // at most kMaxFeeds are kept, the rest are reported refused).
  void want(const std::vector<StreamKey>& keys);
  std::vector<FeedReport> feeds() const;
  bool up() const { return up_.load(std::memory_order_acquire); }
  uint32_t serverPid() const { return serverPid_.load(std::memory_order_acquire); }
  // Counts logins; cards() is the card list of the last one.
  uint64_t logins() const { return logins_.load(std::memory_order_acquire); }
  std::vector<CardReport> cards() const;

 private:
  struct Feed {
    FeedReport report;
    uint16_t setEvent = 0, start = 0, stop = 0;
    uint32_t recordSize = 0;
    uint64_t index = 0;
    uint32_t lost = 0;
    bool started = false;
  };
  void run();
  bool login();
  void lostServer();
  void startFeed(Feed& f);
  void stopFeed(Feed& f);
  // One batch of the feed's records and their stamps; true when it read records.
  bool readTurn(Feed& f, std::vector<uint8_t>& buf, std::vector<uint64_t>& stamps);
  void publishReports();
  bool cardInUse(uint16_t card) const;

  FeedSink* const sink_;
  const uint16_t cardMask_;
  std::thread thread_;
  port::Handle event_ = 0;  // the server signals it for every stream; want() wakes the thread with it
  std::atomic<bool> stop_{false}, up_{false};
  std::atomic<uint32_t> serverPid_{0};
  std::atomic<uint64_t> logins_{0};

  mutable std::mutex mu_;
  std::vector<StreamKey> wanted_ GUARDED_BY(mu_);
  std::vector<FeedReport> reports_ GUARDED_BY(mu_);
  std::vector<CardReport> cards_ GUARDED_BY(mu_);

  // The link thread's own.
  client::Session session_;
  std::vector<Feed> feeds_;
  uint16_t openCards_ = 0;  // bit n: card n is open in the session
  uint64_t serverStart_ = 0;
  client::ServerClock clock_;  // the server's clock, asked at the login (result 25: it has none)
  uint64_t nextEpoch_ = 0;
};

}  // namespace qiv::bridge
