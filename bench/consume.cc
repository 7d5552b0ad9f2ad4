// qivbench consume: how many 288-byte records one client takes off one stream
// per second, through the one-record read, the batch read and the direct ring
// read, beside a ZeroMQ PUB/SUB pair over ipc:// moving 288-byte messages
// (bench/zmq_ref.h: lossless, a publisher that only sends), in the same run.
//
// The server is the real qivserverd on the simulated device library, whose
// kind-4 stream runs in drain mode: every device read makes a new record, so
// the stream thread keeps the client's ring full and the client's read rate
// is what is measured. Records the client does not take in time are dropped
// by the ring (and counted lost); ZeroMQ's lossless pair holds its publisher
// back instead. Both sides count what the consumer received. Then the batch
// and the direct read each take a whole ring that filled while the client
// waited: the read path's own rate, with the producer out of the way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "core/channel/request_block.h"

#include "bench/zmq_ref.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qiv;

constexpr uint32_t kRecordSize = 288;
constexpr int kRepetitions = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Records per second one client takes off its stream for `seconds`; -1 when
// the session failed.
enum class Path { kOneRecord, kBatch, kDirect };
double consumeRate(client::Session& s, port::Handle ev, Path path, double seconds) {
  s.useOneRecordReads(path == Path::kOneRecord);
  s.useDirectReads(path == Path::kDirect);
  std::vector<uint8_t> buf(512 * kRecordSize);
  client::RecordsRead got;
  // Start with what the ring holds taken: at most one ring's worth (512
  // records) or one second. In drain mode the stream thread refills the
  // ring as fast as it is read, so "until empty" may never come.
  const auto settle = Clock::now();
  uint32_t taken = 0;
  do {
    if (s.readRecords(4, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) != client::Status::Ok)
      return -1;
    taken += got.count;
  } while (got.count > 0 && taken < 512 && secondsSince(settle) < 1.0);
  uint64_t records = 0;
  auto t0 = Clock::now();
  while (secondsSince(t0) < seconds) {
    if (s.readRecords(4, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) != client::Status::Ok ||
        got.result != RES_OK)
      return -1;
    records += got.count;
    if (got.count == 0) port::waitEvent(ev, 100);
  }
  return static_cast<double>(records) / secondsSince(t0);
}

// One client on a stream of 100 000 records per second (a card of that rate,
// not drain mode) for `seconds`: records received and records the server's
// ring dropped (sequence gaps count what the client never saw).
struct Loss {
  uint64_t received = 0, gaps = 0;
  bool ok = false;
};
// ringRecords: the ring the client asks for (0: the 512 records it is made with).
Loss lossAtRate(bool oneRecord, double seconds, uint32_t ringRecords) {
  Loss out;
  bench::ServerProcess server;
  if (!server.start("card 0 32\nrate 4 100000\nqueue 65536\ncard-event 0\n")) return out;
  client::Session s;
  s.useOneRecordReads(oneRecord);
  s.useDirectReads(false);
  port::Handle ev = port::createEvent(nullptr);
  std::string why;
  if (!bench::openAndStart(s, 0, {{4, 0}}, ev, &why)) return out;
  if (ringRecords != 0) {
    client::RingCapacity ring;
    if (s.setRingCapacity(4, 0, 0, ringRecords, &ring) != client::Status::Ok || ring.result != RES_OK) {
      std::fprintf(stderr, "qivbench consume: the server gave no %u-record ring (result %d)\n", ringRecords,
                   ring.result);
      return out;
    }
  }
  std::vector<uint8_t> buf(512 * kRecordSize);
  client::RecordsRead got;
  uint32_t last = 0;
  out.ok = true;
  auto t0 = Clock::now();
  while (out.ok && secondsSince(t0) < seconds) {
    out.ok = s.readRecords(4, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) == client::Status::Ok &&
             got.result == RES_OK;
    for (uint32_t i = 0; i < got.count; ++i) {
      uint32_t seq;
      std::memcpy(&seq, buf.data() + i * kRecordSize + 16, 4);
      if (last != 0 && seq != last + 1) out.gaps += seq - last - 1;
      last = seq;
    }
    out.received += got.count;
    if (got.count == 0) port::waitEvent(ev, 100);
  }
  bench::stopAndClose(s, 0, {{4, 0}});
  port::closeHandle(ev);
  return out;
}


// Records per second one client takes out of a full ring, as large as the
// server gives one: what the read path itself costs. In drain mode the stream thread
// makes records at about the rate a direct reader takes them, so the rate
// above is bounded by the producer; here the reader starts with a whole ring
// to take. -1 when the session failed or the ring did not fill within 10 s.
double fullRingRate(client::Session& s, port::Handle ev, Path path) {
  s.useOneRecordReads(false);
  s.useDirectReads(path == Path::kDirect);
  std::vector<uint8_t> buf(512 * kRecordSize);
  client::RecordsRead got;
  client::RingCapacity ring;
  // The first read maps the ring on the direct path; then the ring fills.
  if (s.setRingCapacity(4, 0, 0, 0, &ring) != client::Status::Ok || ring.result != RES_OK) return -1;
  const uint32_t size = ring.available;
  if (s.setRingCapacity(4, 0, 0, size, &ring) != client::Status::Ok || ring.result != RES_OK ||
      s.readRecords(4, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) != client::Status::Ok)
    return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    port::waitEvent(ev, 10);
    if (s.setRingCapacity(4, 0, 0, 0, &ring) != client::Status::Ok || Clock::now() > deadline) return -1;
  } while (ring.count < ring.capacity);
  uint64_t records = 0;
  auto t0 = Clock::now();
  while (records < size && secondsSince(t0) < 30) {
    if (s.readRecords(4, 0, 0, buf.data(), static_cast<uint32_t>(buf.size()), &got) != client::Status::Ok ||
        got.result != RES_OK)
      return -1;
    records += got.count;
  }
  const double rate = static_cast<double>(records) / secondsSince(t0);
  return s.setRingCapacity(4, 0, 0, 512, &ring) == client::Status::Ok && ring.result == RES_OK ? rate : -1;
}

}  // namespace

int benchConsume(int argc, char** argv) {
#ifndef QIV_HAVE_ZMQ
  std::fprintf(stderr, "qivbench consume: built without libzmq (install libzmq3-dev and configure again)\n");
  return 1;
#else
  double seconds = argc >= 2 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  // First the lossless check at a fixed device rate, each path on a server of
  // its own: the one-record and the batch read with the ring as made, and the
  // batch read with a ring of kLossRing records; then the drain-mode rates.
  constexpr uint32_t kLossRing = 32768;  // a third of a second at this rate
  struct LossRun {
    bool oneRecord;
    uint32_t ring;
    const char* name;
  };
  uint64_t lostDefault = 0, lostLarge = 0;
  for (const LossRun& run : {LossRun{true, 0, "one-record read, 512-record ring"},
                             LossRun{false, 0, "batch read, 512-record ring"},
                             LossRun{false, kLossRing, "batch read, 32768-record ring"}}) {
    Loss l = lossAtRate(run.oneRecord, 2 * seconds, run.ring);
    if (!l.ok) {
      std::fprintf(stderr, "qivbench consume: the 100000 records/s run failed\n");
      return 1;
    }
    std::printf("at 100000 records/s for %.0f s, %s: %llu received, %llu lost (%.3f%%)\n", 2 * seconds, run.name,
                static_cast<unsigned long long>(l.received), static_cast<unsigned long long>(l.gaps),
                100.0 * l.gaps / (l.received + l.gaps ? l.received + l.gaps : 1));
    if (!run.oneRecord) (run.ring ? lostLarge : lostDefault) = l.gaps;
  }
  std::printf("loss at 100000 records/s, batch read: default_ring=%llu ring_%u=%llu\n",
              static_cast<unsigned long long>(lostDefault), kLossRing, static_cast<unsigned long long>(lostLarge));
  bench::ServerProcess server;
  if (!server.start("card 0 32\nrate 4 drain\ncard-event 0\n")) {
    std::fprintf(stderr, "qivbench consume: the server did not start\n");
    return 1;
  }
  client::Session s;
  port::Handle ev = port::createEvent(nullptr);
  std::string why;
  if (!bench::openAndStart(s, 0, {{4, 0}}, ev, &why)) {
    std::fprintf(stderr, "qivbench consume: %s\n", why.c_str());
    return 1;
  }
  std::printf("consume: one client, one drain-mode stream of %u-byte records, %.1f s per run, "
              "median of %d\n", kRecordSize, seconds, kRepetitions);
  std::printf("reference: %s, %u-byte messages as fast as it sends\n", bench::kZmqVariant, kRecordSize);
  std::vector<double> single, batch, direct, zmq, batchFull, directFull;
  bool ok = true;
  for (int r = 0; r < kRepetitions && ok; ++r) {
    single.push_back(consumeRate(s, ev, Path::kOneRecord, seconds));
    batch.push_back(consumeRate(s, ev, Path::kBatch, seconds));
    direct.push_back(consumeRate(s, ev, Path::kDirect, seconds));
    zmq.push_back(bench::zmqFloodRate(seconds, kRecordSize));
    batchFull.push_back(fullRingRate(s, ev, Path::kBatch));
    directFull.push_back(fullRingRate(s, ev, Path::kDirect));
    ok = single.back() > 0 && batch.back() > 0 && direct.back() > 0 && zmq.back() > 0 && batchFull.back() > 0 &&
         directFull.back() > 0;
    if (ok)
      std::printf("run %d: one-record %.0f/s  batch %.0f/s  direct %.0f/s  zmq %.0f/s  "
                  "out of a full ring: batch %.0f/s  direct %.0f/s\n",
                  r + 1, single.back(), batch.back(), direct.back(), zmq.back(), batchFull.back(), directFull.back());
  }
  const bool batchUsed = s.batchRead() == client::BatchRead::Yes;
  const bool directUsed = s.directRead() == client::DirectRead::Yes;
  bench::stopAndClose(s, 0, {{4, 0}});
  port::closeHandle(ev);
  if (!ok || !batchUsed || !directUsed) {
    std::fprintf(stderr, "qivbench consume: a measurement failed%s\n",
                 batchUsed && directUsed ? "" : " (the server did not serve the batch read or the map request)");
    return 1;
  }
  double p = median(single), b = median(batch), d = median(direct), z = median(zmq);
  double bf = median(batchFull), df = median(directFull);
  std::printf("RESULT consume record=%u per_record_rate=%.0f batch_rate=%.0f zmq_rate=%.0f vs_zmq=%.3f "
              "direct_rate=%.0f direct_vs_batch=%.3f direct_vs_zmq=%.3f "
              "full_ring_batch_rate=%.0f full_ring_direct_rate=%.0f full_ring_direct_vs_batch=%.3f\n",
              kRecordSize, p, b, z, b / z, d, d / b, d / z, bf, df, df / bf);
  return 0;
#endif
}
