// The DDS writers of the streams the bridge serves: the link's sink.
// publish() runs on the link's thread. While the writing thread is busy or
// has batches queued, it only copies the batch into a queue of
// kQueuedBatches, which that thread writes in order, so the link reads the
// next batch from the server while DDS sends this one; while the queue is
// full the link reads nothing (hasRoom), and the server's rings hold the
// records. When that thread is idle and nothing is queued (a stream of a few
// records at a time), publish() writes the batch itself: one thread's
// wake-up less between the server and the network. Such a write waits for
// the network only when the writer's history is full, at most its blocking
// time (10 ms); one that took longer than kSlowWriteUs sends every batch
// through the queue for the next kQueuedAfterSlowMs. Batches go out in the
// order they were published either way. The table of writers changes on the
// control thread; it is locked while a batch is written, so a writer is never
// deleted under a write.
#pragma once

#include <dds/dds.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/server_link.h"
#include "port/thread_annotations.h"

namespace qiv::bridge {

class StreamWriters : public FeedSink {
 public:
  static constexpr size_t kQueuedBatches = 16;
  static constexpr uint64_t kSlowWriteUs = 1000;
  static constexpr uint64_t kQueuedAfterSlowMs = 1000;
  explicit StreamWriters(const std::string& host);
  ~StreamWriters();  // stop()
  bool start();
  void stop();
  bool publish(const StreamKey& key, const FeedBatch& batch) override;
  bool hasRoom() override;
  bool has(const StreamKey& key);
  void add(const StreamKey& key, dds_entity_t writer);
  // Removes and returns the writers of streams not in `keep`.
  std::vector<std::pair<StreamKey, dds_entity_t>> dropAllBut(const std::vector<StreamKey>& keep);

 private:
  struct Queued {
    StreamKey key;
    FeedBatch batch;  // batch.data points into bytes, batch.stamps (when given) into stamps
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> stamps;
  };
  void run();
  void write(const StreamKey& key, const FeedBatch& batch);
  const std::string host_;
  std::thread thread_;
  std::mutex mu_;  // the writers' table; held while writing, so a writer is never deleted under a write
  std::vector<std::pair<StreamKey, dds_entity_t>> writers_ GUARDED_BY(mu_);
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<Queued> slots_ GUARDED_BY(qmu_);  // kQueuedBatches, made once
  size_t head_ GUARDED_BY(qmu_) = 0, count_ GUARDED_BY(qmu_) = 0;
  bool stopping_ GUARDED_BY(qmu_) = false;
  bool writing_ GUARDED_BY(qmu_) = false;        // a batch is being written (by either thread)
  uint64_t queuedUntilMs_ GUARDED_BY(qmu_) = 0;  // no write by publish() before this
};

}  // namespace qiv::bridge
