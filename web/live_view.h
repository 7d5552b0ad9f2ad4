// The live view: qivweb reads the streams its pages view as a client of the
// server like any other, on a session of its own (client/qivclient.h), on a
// thread of its own. It opens a viewed stream's card, gives the server an
// event, starts its own subscription and reads its own ring; it never sends
// a request that names another client's subscription, so nobody else's
// records or counts change. The web thread says which streams are wanted
// (want); the reader thread opens, starts, stops and closes to match, logs
// in only while something is wanted and ends its session when nothing is.
// Invariants: at most kMaxLiveStreams streams are read at once; each keeps
// its newest kKeepRows records (the first kKeptBytes bytes of each); the
// reader thread alone uses the session; everything the threads share is
// GUARDED_BY mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "port/port.h"
#include "port/thread_annotations.h"
#include "web/books.h"

namespace qiv::web {

constexpr int kMaxLiveStreams = 4;
constexpr int kKeepRows = 32;
constexpr uint32_t kKeptBytes = 28 + 48;  // the simulated layout's header and 48 bytes of the rest

struct LiveRow {
  uint64_t index = 0;  // 1 for the first record read since the view began
  uint32_t size = 0;   // the record's whole size
  uint32_t presenceAt = 4;
  std::vector<uint8_t> bytes;  // its first min(size, kKeptBytes) bytes
};

struct LiveStream {
  StreamKey key;
  bool reading = false;   // subscribed and started
  std::string problem;    // why not, when not ("" while it comes)
  uint64_t records = 0;   // read since the view began
  uint32_t ownLost = 0;   // what qivweb's own ring dropped (its lostCount)
  std::vector<LiveRow> rows;  // newest last; only rows after the caller's index
};

class LiveView {
 public:
  LiveView();
  ~LiveView();  // stops the thread
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  bool start();
  void stop();  // stops every stream, closes the cards, ends the session, joins
  // The streams to read from now on (those after kMaxLiveStreams are left out).
  void want(const std::vector<StreamKey>& keys);
  // What the reader has of `key`: rows whose index is above `afterIndex`.
  // False when the stream is not wanted.
  bool snapshot(const StreamKey& key, uint64_t afterIndex, LiveStream* out);
  std::vector<ReadCount> readCounts();

 private:
  struct Reader;  // the reader thread's own state (live_view.cc)
  void run();

  port::Mutex mu_;
  port::CondVar changed_;
  std::vector<StreamKey> wanted_ GUARDED_BY(mu_);
  std::vector<LiveStream> streams_ GUARDED_BY(mu_);  // one per wanted stream
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace qiv::web
