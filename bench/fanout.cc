// qivbench fanout: one stream producing records as fast as a device stand-in
// hands them out, fanned out by the real stream thread into the rings of 1, 8,
// 64 and 255 started subscriptions, beside a plain loop in the same run that
// copies the same record into as many rings of the same size.
//
// The stand-in is a bare device dispatch that serves the kind's register and
// read calls and nothing else (the tests' device double records and looks up
// every call, which would be measured instead of the fan-out). Each batch is
// one device signal: the stream thread drains a whole number of its read-ahead
// groups, as many as fit in a ring without overflowing it, so that every
// record is one copy per ring. The time runs on the stream thread, from the
// batch's first device read to the empty read that follows the last group's
// fan-out: the wake-ups on either side are not the fan-out's cost. The rings
// are emptied with clearRing between batches, outside the timed part. Each
// record read is stamped (one clock read), as on the real stream thread; the
// last line before the result tells what one clock read costs here. A last
// run gives the 64 subscribers of 288-byte records an 8-entry filter each
// that passes 1 record in 16, and compares the cost per offered record with
// the unfiltered run's (filtered_vs_unfiltered).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/channel/request_block.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "core/devicelib/devicelib.h"

namespace {

using namespace qiv;
using Clock = std::chrono::steady_clock;

constexpr double kMinSeconds = 0.3;  // timed fan-out per configuration
constexpr int kMinBatches = 8;

// The machines are shared: each side reports its median batch.
double medianNs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  long records = 0;
  double projectNs = 0;  // per record per subscriber, through the stream thread
  double memcpyNs = 0;   // per record per ring, plain copy loop
  double recordsPerSecond = 0;
};

// The device side: each batch hands out `remaining` copies of one record with
// a running number, then answers "nothing" and signals `drained`.
struct Source {
  std::vector<uint8_t> record;
  uint32_t presenceOffset = 4;
  uint16_t registerOrd = 0, readOrd = 0;
  port::Handle dataEvent = port::kNullHandle;  // the last one registered
  long remaining = 0;
  bool first = false;  // the next read is the batch's first
  uint32_t seq = 0;
  Clock::time_point started, ended;
  port::Handle drained = port::kNullHandle;
};
Source g_source;

int32_t readRecordFromSource(const DevArg* args) {
  uint8_t* out = reinterpret_cast<uint8_t*>(args[2]);
  Source& s = g_source;
  if (s.first) {
    s.first = false;
    s.started = Clock::now();
  }
  if (s.remaining > 0) {
    --s.remaining;
    ++s.seq;
    std::memcpy(out, s.record.data(), s.record.size());
    std::memcpy(out + 8, &s.seq, 4);
    return 1;
  }
  s.ended = Clock::now();
  uint32_t zero = 0;
  std::memcpy(out + s.presenceOffset, &zero, 4);
  port::setEvent(s.drained);
  return 1;
}

int32_t benchDevice(uint16_t ordinal, const DevArg* args, int n) {
  if (ordinal == g_source.readOrd && n == 3) return readRecordFromSource(args);
  if (ordinal == g_source.registerOrd && n == 3) g_source.dataEvent = static_cast<port::Handle>(args[2]);
  return 1;
}

// The reference: the same record copied into `rings` rings of the same shape,
// ring after ring, record after record.
double plainCopyNs(const std::vector<uint8_t>& record, int rings, int32_t capacity, int batch,
                   long batches) {
  const size_t size = record.size();
  std::vector<uint8_t*> ring(static_cast<size_t>(rings));
  for (uint8_t*& r : ring) r = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), size));
  std::vector<int32_t> writeIndex(static_cast<size_t>(rings), 0);
  std::vector<uint8_t> rec = record;
  std::vector<double> batchNs;
  for (long b = 0; b < batches; b++) {
    std::fill(writeIndex.begin(), writeIndex.end(), 0);
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      uint32_t seq = static_cast<uint32_t>(b * batch + i);
      std::memcpy(rec.data() + 8, &seq, 4);
      for (int r = 0; r < rings; r++) {
        std::memcpy(ring[r] + static_cast<size_t>(writeIndex[r]) * size, rec.data(), size);
        if (++writeIndex[r] == capacity) writeIndex[r] = 0;
      }
    }
    batchNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  long sink = 0;
  for (uint8_t* r : ring) {
    sink += r[size];
    std::free(r);
  }
  if (sink == -1) std::puts("");  // keeps the copies observable
  return medianNs(batchNs) / (static_cast<double>(batch) * rings);
}

// The filtered configuration: every subscriber accepts 8 values of the
// record's byte at 8 (the source's running number) under the mask 0x7F, 8 of
// its 128 values: each passes 1 record in 16, and each record passes 4 of
// 64 subscribers.
constexpr uint16_t kFilterAt = 8;
constexpr uint32_t kFilterMask = 0x7F;
constexpr int kFilterEntries = 8;
bool passesFilter(int subscriber, uint32_t seq) {
  const uint32_t v = seq & kFilterMask;
  const uint32_t first = (static_cast<uint32_t>(subscriber) * kFilterEntries) & kFilterMask;
  return ((v - first) & kFilterMask) < kFilterEntries;
}

bool measure(StreamKind kind, int subscribers, Figures* out, bool filtered = false) {
  const StreamKindInfo* k = streamKindInfo(kind);
  if (k == nullptr || !streamsInit()) return false;
  const bool large = kind == 7 || kind == 21;
  const int32_t capacity = large ? kStreamRingCapacity : kCardRingCapacity;
  const int group = streamReadAhead(k->recordSize);
  const int batch = (capacity - 1) / group * group;

  g_source.record.assign(k->recordSize, 0x5A);
  g_source.presenceOffset = k->presenceOffset;
  uint32_t presence = 1;
  std::memcpy(g_source.record.data() + k->presenceOffset, &presence, 4);
  g_source.remaining = 0;
  g_source.registerOrd = k->registerOrd;
  g_source.readOrd = k->readOrd;
  g_source.dataEvent = port::kNullHandle;

  if (!large && registerStream(0, 0, kind) != 1) return false;
  for (int i = 0; i < subscribers; i++) {
    uint32_t client = 1000 + static_cast<uint32_t>(i);
    if (large)
      ensureSubscription(client, 0, 0, kind);
    else
      subscribeCard(client, 0);
    if (startStream(client, 0, 0, kind) != 1) return false;
    if (filtered) {
      filter::Entry entries[kFilterEntries];
      for (int j = 0; j < kFilterEntries; j++)
        entries[j] = filter::Entry{kFilterAt, 1, filter::kEqual, kFilterMask,
                                   (static_cast<uint32_t>(i * kFilterEntries + j)) & kFilterMask};
      FilterAnswer a;
      if (setFilters(client, 0, 0, kind, true, filter::kAccept, entries, kFilterEntries, &a) != 1) return false;
    }
  }
  port::Handle dataEvent = g_source.dataEvent;
  if (dataEvent == port::kNullHandle) return false;

  Clock::duration spent{};
  std::vector<double> batchNs;
  long batches = 0;
  while (batches < kMinBatches || std::chrono::duration<double>(spent).count() < kMinSeconds) {
    const uint32_t firstSeq = g_source.seq + 1;
    g_source.remaining = batch;
    g_source.first = true;
    port::setEvent(dataEvent);
    if (port::waitEvent(g_source.drained, 60000) != port::kWaitSignalled) return false;
    spent += g_source.ended - g_source.started;
    batchNs.push_back(std::chrono::duration<double, std::nano>(g_source.ended - g_source.started).count());
    batches++;
    for (int i = 0; i < subscribers; i++) {
      uint32_t client = 1000 + static_cast<uint32_t>(i);
      uint8_t count[2], cap[2];
      ringFill(client, 0, 0, kind, count, cap);
      uint16_t c;
      std::memcpy(&c, count, 2);
      int want = batch;
      if (filtered) {
        want = 0;
        for (int r = 0; r < batch; r++) want += passesFilter(i, firstSeq + static_cast<uint32_t>(r)) ? 1 : 0;
      }
      if (c != want || lostRecords(client, 0, 0, kind) != 0) {
        std::fprintf(stderr, "fanout: subscriber %d holds %u records, expected %d\n", i, c, want);
        return false;
      }
      clearRing(client, 0, 0, kind);
    }
  }
  dropCardStreams(0);
  if (!waitStreamThreadsEnded(10000)) return false;
  streamsInit();  // frees the rings

  const double ns = medianNs(batchNs);
  out->records = batches * batch;
  out->projectNs = ns / (static_cast<double>(batch) * subscribers);
  out->recordsPerSecond = static_cast<double>(batch) / (ns / 1e9);
  out->memcpyNs = plainCopyNs(g_source.record, subscribers, capacity, batch, batches);
  return true;
}

// What one stamp costs the stream thread: a read of the clock that stamps
// each record (port::monotonicNs), the median of a few timed loops.
double clockReadNs() {
  constexpr int kReads = 1000000;
  std::vector<double> runs;
  uint64_t sink = 0;
  for (int run = 0; run < 5; run++) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kReads; i++) sink += port::monotonicNs();
    runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kReads);
  }
  if (sink == 1) std::puts("");  // keeps the reads observable
  return medianNs(runs);
}

}  // namespace

int benchFanout(int argc, char** argv) {
  (void)argc;
  (void)argv;
  setDeviceDispatch(benchDevice);
  g_source.drained = port::createEvent(nullptr);
  if (g_source.drained == port::kNullHandle) {
    std::fprintf(stderr, "fanout: no event\n");
    return 1;
  }
  std::printf("fanout: records of one stream copied by its stream thread into N started rings,\n"
              "        beside a plain loop copying the same record into N rings of the same size\n");
  Figures result{};
  bool haveResult = false;
  for (StreamKind kind : {4u, 7u}) {
    for (int n : {1, 8, 64, 255}) {
      Figures f;
      if (!measure(kind, n, &f)) {
        std::fprintf(stderr, "fanout: kind %u with %d subscribers failed\n", kind, n);
        setDeviceDispatch(nullptr);
        return 1;
      }
      std::printf("fanout record=%u subscribers=%d records=%ld records_per_s=%.0f project_ns=%.1f "
                  "memcpy_ns=%.1f vs_memcpy=%.2f\n",
                  streamKindInfo(kind)->recordSize, n, f.records, f.recordsPerSecond, f.projectNs,
                  f.memcpyNs, f.projectNs / f.memcpyNs);
      std::fflush(stdout);
      if (kind == 4 && n == 64) {
        result = f;
        haveResult = true;
      }
    }
  }
  if (!haveResult) return 1;
  // The same 64 subscribers, each passing 1 record in 16 through 8 entries:
  // the fan-out's cost per offered record against the unfiltered one's.
  Figures filteredRun;
  if (!measure(4, 64, &filteredRun, true)) {
    std::fprintf(stderr, "fanout: the filtered run failed\n");
    setDeviceDispatch(nullptr);
    return 1;
  }
  const double unfilteredPerRecord = result.projectNs * 64, filteredPerRecord = filteredRun.projectNs * 64;
  std::printf("fanout record=288 subscribers=64 filter_entries=%d passing=1/16 records=%ld records_per_s=%.0f "
              "per_offered_record_ns=%.1f unfiltered_per_offered_record_ns=%.1f filtered_vs_unfiltered=%.3f\n",
              kFilterEntries, filteredRun.records, filteredRun.recordsPerSecond, filteredPerRecord,
              unfilteredPerRecord, filteredPerRecord / unfilteredPerRecord);
  port::closeHandle(g_source.drained);
  setDeviceDispatch(nullptr);
  // Each record read costs the stream thread one such clock read (its stamp).
  std::printf("fanout stamp_clock_read_ns=%.1f\n", clockReadNs());
  std::printf("RESULT fanout record=288 subscribers=64 project_ns=%.1f memcpy_ns=%.1f vs_memcpy=%.2f "
              "filtered_vs_unfiltered=%.3f\n",
              result.projectNs, result.memcpyNs, result.projectNs / result.memcpyNs,
              filteredPerRecord / unfilteredPerRecord);
  return 0;
}
