// The DDS writers of the streams the bridge serves, and the thread that
// writes their batches (stream_writers.h). publish() writes a batch itself
// when nothing is queued or being written, else copies it into a free slot of
// the queue; the thread takes the slots in order and writes each. Every
// write is to the writers of its stream, under the table's lock, so a writer
// is never deleted during a write; writing_ keeps two writes from running at
// once, so batches go out in order.
#include "bridge/stream_writers.h"

#include <chrono>
#include <cstring>

#include "bridge/dds_link.h"
#include "port/port.h"

namespace qiv::bridge {

StreamWriters::StreamWriters(const std::string& host) : host_(host) {
  std::lock_guard<std::mutex> l(qmu_);
  slots_.resize(kQueuedBatches);
  for (Queued& q : slots_) q.bytes.resize(kFeedBatchBytes);
}

StreamWriters::~StreamWriters() { stop(); }

bool StreamWriters::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void StreamWriters::stop() {
  {
    std::lock_guard<std::mutex> l(qmu_);
    stopping_ = true;
    qcv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool StreamWriters::publish(const StreamKey& key, const FeedBatch& batch) {
  const size_t n = static_cast<size_t>(batch.count) * batch.recordSize;
  std::unique_lock<std::mutex> l(qmu_);
  if (stopping_ || count_ == slots_.size() || n > kFeedBatchBytes) return false;
  if (count_ == 0 && !writing_ && port::monotonicMs() >= queuedUntilMs_) {
    writing_ = true;
    l.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    write(key, batch);
    const uint64_t took = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    l.lock();
    writing_ = false;
    if (took > kSlowWriteUs) queuedUntilMs_ = port::monotonicMs() + kQueuedAfterSlowMs;
    qcv_.notify_one();  // batches queued meanwhile may go
    return true;
  }
  Queued& q = slots_[(head_ + count_) % slots_.size()];
  q.key = key;
  q.batch = batch;
  std::memcpy(q.bytes.data(), batch.data, n);
  q.batch.data = q.bytes.data();
  if (batch.stamps != nullptr) {
    q.stamps.assign(batch.stamps, batch.stamps + batch.count);
    q.batch.stamps = q.stamps.data();
  }
  ++count_;
  qcv_.notify_one();
  return true;
}

bool StreamWriters::hasRoom() {
  std::lock_guard<std::mutex> l(qmu_);
  return count_ < slots_.size();
}

void StreamWriters::run() {
  std::vector<uint8_t> bytes(kFeedBatchBytes);
  std::vector<uint64_t> stamps;
  for (;;) {
    StreamKey key;
    FeedBatch batch;
    {
      std::unique_lock<std::mutex> l(qmu_);
      qcv_.wait(l, [this] { return stopping_ || (count_ > 0 && !writing_); });
      if (stopping_) return;
      writing_ = true;
      Queued& q = slots_[head_];
      key = q.key;
      batch = q.batch;
      // Out of the slot, so that the link may fill it while this one is sent.
      std::memcpy(bytes.data(), q.bytes.data(), static_cast<size_t>(batch.count) * batch.recordSize);
      batch.data = bytes.data();
      if (batch.stamps != nullptr) {
        stamps.assign(q.stamps.begin(), q.stamps.begin() + batch.count);
        batch.stamps = stamps.data();
      }
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    write(key, batch);
    std::lock_guard<std::mutex> l(qmu_);
    writing_ = false;
    qcv_.notify_all();
  }
}

void StreamWriters::write(const StreamKey& key, const FeedBatch& batch) {
  {
    qivdds_RecordBatch s{};
    s.host = keyField(host_);
    s.card = key.card;
    s.port = key.port;
    s.kind = key.kind;
    s.epoch = batch.epoch;
    s.firstIndex = batch.firstIndex;
    s.recordSize = batch.recordSize;
    s.count = batch.count;
    s.lostBefore = batch.lostBefore;
    s.lostAfter = batch.lostAfter;
    s.data._length = s.data._maximum = batch.count * batch.recordSize;
    s.data._buffer = const_cast<uint8_t*>(batch.data);
    s.data._release = false;
    if (batch.stamps != nullptr) {
      s.stamps._length = s.stamps._maximum = batch.count;
      s.stamps._buffer = const_cast<uint64_t*>(batch.stamps);
      s.stamps._release = false;
    }
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, w] : writers_)
      if (k == key) dds_write(w, &s);  // a write that finds no room within 10 ms drops the batch
  }
}

bool StreamWriters::has(const StreamKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& kw : writers_)
    if (kw.first == key) return true;
  return false;
}

void StreamWriters::add(const StreamKey& key, dds_entity_t writer) {
  std::lock_guard<std::mutex> l(mu_);
  writers_.emplace_back(key, writer);
}

std::vector<std::pair<StreamKey, dds_entity_t>> StreamWriters::dropAllBut(const std::vector<StreamKey>& keep) {
  std::vector<std::pair<StreamKey, dds_entity_t>> out;
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < writers_.size();) {
    bool kept = false;
    for (const StreamKey& k : keep) kept |= k == writers_[i].first;
    if (kept) {
      ++i;
    } else {
      out.push_back(writers_[i]);
      writers_.erase(writers_.begin() + static_cast<long>(i));
    }
  }
  return out;
}

}  // namespace qiv::bridge
