// The ZeroMQ reference of the benchmarks: PUB/SUB over ipc://, always in its
// faster lossless form (high-water marks 0 on both ends, so nothing is
// dropped and nothing is counted that was not delivered) with a publisher
// process that only sends. Every benchmark names this variant in its output
// (kZmqVariant). Built only with libzmq (QIV_HAVE_ZMQ).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qiv::bench {

constexpr const char* kZmqVariant =
    "ZeroMQ PUB/SUB over ipc://, high-water marks 0 (lossless), a publisher process that only sends";

// Latencies in microseconds, one bucket per microsecond up to kMaxUs; the
// last bucket holds everything longer.
struct LatencyHistogram {
  static constexpr uint32_t kMaxUs = 50000;
  std::vector<uint64_t> buckets = std::vector<uint64_t>(kMaxUs + 1, 0);
  void add(int64_t us) { buckets[us < 0 ? 0 : us > kMaxUs ? kMaxUs : static_cast<uint32_t>(us)]++; }
  void merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += o.buckets[i];
  }
  uint64_t count() const;
  // The latency at or below which the fraction q of the samples lie.
  double percentile(double q) const;
  // One text line ("N b:c b:c ..." with the nonzero buckets), and back.
  std::string text() const;
  bool parse(const char* line);
};

// Microseconds of the monotonic clock, the one the simulated device library
// stamps its records with.
uint64_t monotonicUs();

// Messages per second one subscriber receives from a publisher that sends
// `size`-byte messages as fast as it can, for `seconds`; -1 on failure.
double zmqFloodRate(double seconds, uint32_t size);

// A publisher sending one message of each size in `sizes` every 1/rate
// seconds to `subscribers` subscriber processes, measured for `seconds`
// after a warm-up: the publisher's CPU time (all its threads, the I/O thread
// too), the messages delivered in the window and their latencies (send to
// receive).
struct ZmqPacedRun {
  double cpuSeconds = 0;
  uint64_t delivered = 0;
  LatencyHistogram latency;
};
bool zmqPaced(int subscribers, double seconds, int rate, const std::vector<uint32_t>& sizes, ZmqPacedRun* out);

}  // namespace qiv::bench
