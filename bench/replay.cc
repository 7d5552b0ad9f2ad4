// qivbench replay: how closely a replay at the recorded pace keeps the
// recorded times. The benchmark writes a recording of N streams (kind 1 on
// ports 0 to N-1 of card 0, model 32) at 1000 records per second each, for
// SECONDS, with times that wander by up to 100 us around the millisecond as
// a real device's do; runs the real qivserverd --replay on it; and a client
// that reads the rings directly notes when each record reached it.
//
// A record's release error is the time it was seen minus its recorded time,
// less the stream's median of that difference (each stream's timeline began
// at its own start, which the reader does not see to the nanosecond): the
// pace's error, without the constant delay. It is measured four times:
//   - the library's release: a copy of the simulated device library loaded
//     into this process plays the recording (its first 5 s at most) and one
//     thread reads its streams in turn without ever waiting, so a record is
//     timed within microseconds of its release;
//   - the library: another copy, loaded likewise,
//     playing the recording, read as the server's stream threads read it (a
//     thread per stream waits for the stream's event and reads until
//     nothing is left) and the time taken at each read: what the server
//     sees, and will stamp, when it takes the record from the library;
//   - at the server: the real qivserverd --replay, and a client of its own
//     that reads the rings directly with the records' stamps: the time the
//     server's stream thread took each record from the library (its clock is
//     this machine's monotonic one, as the benchmark's);
//   - end to end: the same records as they reached that client (the
//     client's wake-up added).
// Printed: p50, p99, p99.9 and the largest, beside the reference measured
// first in the same run: a thread of this benchmark that sleeps with
// clock_nanosleep (absolute times, timer slack 1 ns, as the replay thread has
// it) until each due time of the same schedule, and how late it wakes. The
// target is a p99 of at most 100 us; the RESULT line's p99 is the server
// stamps'.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"
#include "core/streams/stream_kinds.h"
#include "devsim/replay_entry.h"
#include "tests/support/pcapng_builder.h"

namespace {

using namespace qiv;

constexpr uint16_t kCard = 0;
constexpr uint32_t kModel = 32;  // kind 1 on ports 0 to 3
constexpr uint32_t kKind = 1;
constexpr uint64_t kPeriodNs = 1000000;  // 1000 records per second per stream
constexpr uint64_t kWanderNs = 100000;   // each time wanders within +-100 us of its millisecond
constexpr double kTargetP99Us = 100.0;
constexpr double kMaxReferenceSeconds = 5.0;

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Recorded times of stream s, record i (ns after the recording's start).
uint64_t recordedAt(int s, uint64_t i) {
  // A fixed pseudo-random wander, the same in every run.
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(s + 1) * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 29;
  const uint64_t wander = x % (2 * kWanderNs);
  return kWanderNs + i * kPeriodNs + static_cast<uint64_t>(s) * (kPeriodNs / 4) + wander - kWanderNs;
}

struct Quantiles {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
  size_t n = 0;
};
Quantiles quantiles(std::vector<double> v) {
  Quantiles q;
  q.n = v.size();
  if (v.empty()) return q;
  std::sort(v.begin(), v.end());
  auto at = [&](double f) { return v[std::min(v.size() - 1, static_cast<size_t>(f * static_cast<double>(v.size())))]; };
  q.p50 = at(0.50);
  q.p99 = at(0.99);
  q.p999 = at(0.999);
  q.max = v.back();
  return q;
}

// The reference: how late this machine wakes a thread at given times.
Quantiles sleepReference(int streams, double seconds) {
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
  std::vector<uint64_t> due;
  const uint64_t records = static_cast<uint64_t>(seconds * 1000);
  for (int s = 0; s < streams; ++s)
    for (uint64_t i = 0; i < records; ++i) due.push_back(recordedAt(s, i));
  std::sort(due.begin(), due.end());
  std::vector<double> late;
  late.reserve(due.size());
  const uint64_t start = monotonicNs() + 10000000;
  for (uint64_t d : due) {
    const uint64_t at = start + d;
    timespec ts{static_cast<time_t>(at / 1000000000ull), static_cast<long>(at % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const uint64_t now = monotonicNs();
    late.push_back(now > at ? static_cast<double>(now - at) / 1000.0 : 0.0);
  }
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 0UL, 0, 0, 0);  // back to the default
#endif
  return quantiles(late);
}

// Each stream's release errors (us) from the times its records were seen
// (0: not seen), less the stream's median.
std::vector<double> releaseErrors(const std::vector<std::vector<uint64_t>>& seen) {
  std::vector<double> errors;
  for (size_t k = 0; k < seen.size(); ++k) {
    std::vector<double> offset;
    for (uint64_t i = 0; i < seen[k].size(); ++i)
      if (seen[k][i] != 0) offset.push_back(static_cast<double>(seen[k][i]) - static_cast<double>(recordedAt(static_cast<int>(k), i)));
    if (offset.empty()) continue;
    std::vector<double> sorted = offset;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double o : offset) errors.push_back(std::fabs(o - median) / 1000.0);
  }
  return errors;
}

// A private copy of the simulated device library, so that each run in this
// process has a library of its own (its configuration is read once).
std::string libraryCopy(std::string* dir) {
  char tmpl[] = "/tmp/qivbench-replay-lib-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  *dir = tmpl;
  const std::string copy = *dir + "/libdorudi.so";
  const std::string cmd = "cp '" + test::siblingProgram("libdorudi.so") + "' '" + copy + "'";
  return std::system(cmd.c_str()) == 0 ? copy : "";
}

// The simulated device library in this process, playing the first `records`
// records of each stream of the recording, read as the server reads it (a
// thread per stream waits for its event), or, with poll, by one thread that
// reads the streams in turn without ever waiting: the library's own release
// times. False (with why) when it cannot be used.
bool libraryRun(const char* recording, int streams, uint64_t records, int spinUs, bool poll,
                std::vector<double>* errors, uint64_t* seenCount, std::string* why) {
  // The library's configuration: only a spin, if asked for (read at its first call).
  char conf[] = "/tmp/qivbench-replay-conf-XXXXXX";
  int fd = mkstemp(conf);
  if (fd < 0) {
    *why = "mkstemp failed";
    return false;
  }
  std::string text = spinUs >= 0 ? "replay-spin " + std::to_string(spinUs) + "\n" : "";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  setenv("QIV_DEVSIM_CONFIG", conf, 1);
  char err[512] = "";
  std::string dir;
  const std::string copy = written ? libraryCopy(&dir) : "";
  void* lib = copy.empty() ? nullptr : port::loadLibrary(copy.c_str(), err, sizeof err);
  if (!copy.empty()) {  // loaded (or not): the files may go
    unlink(copy.c_str());
    rmdir(dir.c_str());
  }
  auto entry = reinterpret_cast<devsim::ReplayEntry>(port::librarySymbol(lib, devsim::kReplayEntryName));
  char answer[4096] = "";
  const int32_t asked = entry != nullptr ? entry(recording, 1.0, 0, 0, answer, sizeof answer) : 0;
  unsetenv("QIV_DEVSIM_CONFIG");
  unlink(conf);
  if (entry == nullptr || asked != 1) {
    *why = entry == nullptr ? std::string("cannot load the simulated device library: ") + err : answer;
    return false;
  }
  using F1 = int32_t (*)(uintptr_t);
  using F2 = int32_t (*)(uintptr_t, uintptr_t);
  using F3 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t);
  auto ord = [&](uint16_t n) {
    return port::librarySymbol(lib, ("DORUDI_" + std::to_string(n)).c_str());
  };
  const StreamKindInfo& k = *streamKindInfo(kKind);
  uint8_t area[64] = {};
  reinterpret_cast<F1>(ord(179))(kCard);
  if (reinterpret_cast<F2>(ord(181))(kCard, reinterpret_cast<uintptr_t>(area)) != 1) {
    *why = "the library did not open card 0";
    return false;
  }
  std::vector<std::vector<uint64_t>> seen(static_cast<size_t>(streams), std::vector<uint64_t>(records, 0));
  std::vector<port::Handle> events;
  for (int s = 0; s < streams; ++s) {
    events.push_back(port::createEvent(nullptr));
    reinterpret_cast<F3>(ord(k.registerOrd))(kCard, static_cast<uintptr_t>(s), static_cast<uintptr_t>(events.back()));
  }
  std::vector<std::thread> readers;
  const uint64_t limit = monotonicNs() + static_cast<uint64_t>((static_cast<double>(records) / 1000 + 10) * 1e9);
  auto read = reinterpret_cast<F3>(ord(k.readOrd));
  // Reads what stream s has; false when it had nothing.
  auto take = [&](int s, std::vector<uint8_t>& rec, uint64_t* n) {
    bool any = false;
    for (;;) {
      read(kCard, static_cast<uintptr_t>(s), reinterpret_cast<uintptr_t>(rec.data()));
      const uint64_t now = monotonicNs();
      uint32_t presence, seq;
      std::memcpy(&presence, rec.data() + k.presenceOffset, 4);
      if (presence == 0) return any;
      std::memcpy(&seq, rec.data() + sim::kRecSeqAt, 4);
      if (seq >= 1 && seq <= records) {
        seen[static_cast<size_t>(s)][seq - 1] = now;
        ++*n;
      }
      any = true;
    }
  };
  for (int s = 0; s < streams; ++s) reinterpret_cast<F2>(ord(k.startOrd))(kCard, static_cast<uintptr_t>(s));
  if (poll) {
    readers.emplace_back([&] {
      std::vector<uint8_t> rec(k.recordSize);
      uint64_t n = 0;
      while (n < records * static_cast<uint64_t>(streams) && monotonicNs() < limit) {
        for (int s = 0; s < streams; ++s) take(s, rec, &n);
        // A breath between rounds (about a microsecond), so that the reads
        // do not keep the library's lock from its replay thread.
        const uint64_t until = monotonicNs() + 1000;
        while (monotonicNs() < until) {
        }
      }
    });
  } else {
    for (int s = 0; s < streams; ++s) {
      readers.emplace_back([&, s] {
        std::vector<uint8_t> rec(k.recordSize);
        uint64_t n = 0;
        while (n < records && monotonicNs() < limit) {
          port::waitEvent(events[static_cast<size_t>(s)], 100);
          take(s, rec, &n);
        }
      });
    }
  }
  for (std::thread& t : readers) t.join();
  for (int s = 0; s < streams; ++s) reinterpret_cast<F2>(ord(k.stopOrd))(kCard, static_cast<uintptr_t>(s));
  reinterpret_cast<F1>(ord(161))(kCard);
  for (port::Handle h : events) port::closeHandle(h);
  *seenCount = 0;
  for (const auto& v : seen)
    for (uint64_t t : v) *seenCount += t != 0;
  *errors = releaseErrors(seen);
  return true;  // the library stays loaded: its threads end with the process
}

}  // namespace

int benchReplay(int argc, char** argv) {
  double seconds = 10;
  int streams = 4;
  int spinUs = -1;  // the library's default
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--streams") && i + 1 < argc) {
      streams = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--spin") && i + 1 < argc) {
      spinUs = std::atoi(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (!(seconds >= 1 && seconds <= 600) || streams < 1 || streams > 4 || spinUs < -1 || spinUs > 1000) {
    std::fprintf(stderr,
                 "usage: qivbench replay [SECONDS (1 to 600, 10)] [--streams N (1 to 4, 4)] [--spin US (replay-spin)]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  test::useOwnObjectNamespace();  // before this process makes any object: the server's namespace is its own
  const uint64_t records = static_cast<uint64_t>(seconds * 1000);

  // The recording.
  char path[] = "/tmp/qivbench-replay-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("replay: mkstemp");
    return 1;
  }
  close(fd);
  const uint64_t t0 = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  {
    test::PcapngBuilder b;
    for (int s = 0; s < streams; ++s) b.interface(kCard, kModel, static_cast<uint16_t>(s), kKind);
    std::vector<std::pair<uint64_t, int>> order;  // records in time order across the streams
    for (int s = 0; s < streams; ++s)
      for (uint64_t i = 0; i < records; ++i) order.push_back({recordedAt(s, i), s});
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> next(static_cast<size_t>(streams), 1);
    for (const auto& [at, s] : order) {
      uint32_t seq = next[static_cast<size_t>(s)]++;
      b.packet(static_cast<uint32_t>(s), t0 + at, test::simRecord(kCard, static_cast<uint16_t>(s), kKind, seq, 0));
    }
    if (!b.write(path)) {
      std::fprintf(stderr, "replay: cannot write %s\n", path);
      unlink(path);
      return 1;
    }
  }
  char load[64] = "unknown";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {  // how busy the machine is: the figures depend on it
    if (std::fgets(load, sizeof load, f) == nullptr) std::snprintf(load, sizeof load, "unknown");
    std::fclose(f);
    load[std::strcspn(load, "\n")] = '\0';
  }
  std::printf("replay: load average %s, %u cores\n", load, std::thread::hardware_concurrency());
  std::printf("replay: a recording of %d stream%s (card %u, model %u, kind %u), %.0f records per second each for "
              "%.0f s (%llu records), times within +-%llu us of the millisecond\n",
              streams, streams == 1 ? "" : "s", kCard, kModel, kKind, 1e9 / static_cast<double>(kPeriodNs), seconds,
              static_cast<unsigned long long>(records * static_cast<uint64_t>(streams)),
              static_cast<unsigned long long>(kWanderNs / 1000));

  // The reference, first.
  const double refSeconds = std::min(seconds, kMaxReferenceSeconds);
  Quantiles ref = sleepReference(streams, refSeconds);
  std::printf("reference: clock_nanosleep to the same schedule (absolute times, timer slack 1 ns), %.0f s, %zu "
              "wake-ups: late by p50 %.1f us, p99 %.1f us, p99.9 %.1f us, at most %.1f us\n",
              refSeconds, ref.n, ref.p50, ref.p99, ref.p999, ref.max);

  // The library alone: its own release times (read without waiting, for at
  // most the reference's time), then as the server reads it.
  std::vector<double> libErrors;
  uint64_t polledSeen = 0, libSeen = 0;
  std::string why;
  const uint64_t polledRecords = static_cast<uint64_t>(refSeconds * 1000);
  if (!libraryRun(path, streams, polledRecords, spinUs, true, &libErrors, &polledSeen, &why)) {
    std::fprintf(stderr, "replay: %s\n", why.c_str());
    unlink(path);
    return 1;
  }
  Quantiles polled = quantiles(libErrors);
  std::printf("library release: the simulated device library playing it in this process, read by a thread that "
              "never waits, %.0f s: %llu of %llu records; |read - recorded| less each stream's median: p50 %.1f us, "
              "p99 %.1f us, p99.9 %.1f us, at most %.1f us\n",
              refSeconds, static_cast<unsigned long long>(polledSeen),
              static_cast<unsigned long long>(polledRecords * streams), polled.p50, polled.p99, polled.p999,
              polled.max);
  if (!libraryRun(path, streams, records, spinUs, false, &libErrors, &libSeen, &why)) {
    std::fprintf(stderr, "replay: %s\n", why.c_str());
    unlink(path);
    return 1;
  }
  Quantiles lib = quantiles(libErrors);
  std::printf("library: the same, read as the server's stream threads read it (a thread per stream waits for its "
              "event), %.0f s: %llu of %llu records; |read - recorded| less each stream's median: p50 %.1f us, "
              "p99 %.1f us, p99.9 %.1f us, at most %.1f us\n",
              seconds, static_cast<unsigned long long>(libSeen), static_cast<unsigned long long>(records * streams), lib.p50,
              lib.p99, lib.p999, lib.max);

  // The replay through the real server, read by a client of its own.
  bench::ServerProcess server;
  const std::string cards = spinUs >= 0 ? "replay-spin " + std::to_string(spinUs) + "\n" : "";
  if (!server.startWith(cards, {"--replay", path})) {
    std::fprintf(stderr, "replay: the server did not start\n");
    unlink(path);
    return 1;
  }
  client::Session s;
  port::Handle ev = port::createEvent(nullptr);
  std::vector<bench::StreamRef> refs;
  for (int k = 0; k < streams; ++k) refs.push_back({static_cast<uint16_t>(kKind), static_cast<uint16_t>(k)});
  if (!bench::openAndStart(s, kCard, refs, ev, &why)) {
    std::fprintf(stderr, "replay: %s\n", why.c_str());
    unlink(path);
    return 1;
  }
  std::vector<client::StreamId> ids;
  for (const bench::StreamRef& r : refs) ids.push_back({r.kind, kCard, r.port});
  // Each record's server stamp and the time it reached the client, by stream
  // and sequence number.
  std::vector<std::vector<uint64_t>> received(static_cast<size_t>(streams), std::vector<uint64_t>(records, 0));
  std::vector<std::vector<uint64_t>> stamped(static_cast<size_t>(streams), std::vector<uint64_t>(records, 0));
  std::vector<uint8_t> buf(256 * 54);
  std::vector<uint64_t> stamps(256);
  uint64_t got = 0, lost = 0, foreign = 0, unstamped = 0;
  const double cpuBefore = server.cpuSeconds();
  const uint64_t playStart = monotonicNs();
  const uint64_t limit = monotonicNs() + static_cast<uint64_t>((seconds + 10) * 1e9);
  while (got < records * static_cast<uint64_t>(streams) && monotonicNs() < limit) {
    bool ready = false;
    if (s.waitRecords(ev, ids.data(), static_cast<int>(ids.size()), 100, &ready) != client::Status::Ok) break;
    for (int k = 0; k < streams; ++k) {
      client::RecordsRead r;
      do {
        if (s.readRecords(kKind, kCard, static_cast<uint16_t>(k), buf.data(), static_cast<uint32_t>(buf.size()),
                          stamps.data(), &r) != client::Status::Ok)
          break;
        const uint64_t now = monotonicNs();
        lost = std::max<uint64_t>(lost, r.lostCount);
        for (uint32_t i = 0; i < r.count; ++i) {
          uint32_t seq;
          std::memcpy(&seq, buf.data() + i * r.recordSize + sim::kRecSeqAt, 4);
          if (seq == 0 || seq > records) {
            ++foreign;
            continue;
          }
          received[static_cast<size_t>(k)][seq - 1] = now;
          if (r.stamped && stamps[i] != 0) {
            stamped[static_cast<size_t>(k)][seq - 1] = stamps[i];  // the server's clock: this machine's monotonic one
          } else {
            ++unstamped;
          }
          ++got;
        }
      } while (r.more);
    }
  }
  const double cpu = server.cpuSeconds() - cpuBefore;
  const double played = static_cast<double>(monotonicNs() - playStart) / 1e9;
  bench::stopAndClose(s, kCard, refs);
  port::closeHandle(ev);
  unlink(path);

  Quantiles stamp = quantiles(releaseErrors(stamped));
  std::printf("server: qivserverd --replay at the recorded pace, the server's stamps of the records (the time its "
              "stream thread took each from the library), as a client reading its rings read them: %llu of %llu "
              "records (%llu lost, %llu unexpected, %llu without a stamp); |stamp - recorded| less each stream's "
              "median: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, at most %.1f us\n",
              static_cast<unsigned long long>(got - unstamped), static_cast<unsigned long long>(records * streams),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(foreign),
              static_cast<unsigned long long>(unstamped), stamp.p50, stamp.p99, stamp.p999, stamp.max);
  Quantiles rep = quantiles(releaseErrors(received));
  std::printf("end to end: the same records as they reached the client: |received - recorded| less each stream's "
              "median: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, at most %.1f us\n",
              rep.p50, rep.p99, rep.p999, rep.max);
  std::printf("server: it used %.1f %% of a CPU while it played (replay-spin %s)\n", 100.0 * cpu / played,
              spinUs >= 0 ? (std::to_string(spinUs) + " us").c_str() : "as the library's default");
  const double ratio = ref.p99 > 0 ? stamp.p99 / ref.p99 : 0;
  std::printf("replay: the server's stamps' p99 %.1f us against a target of %.0f us: %s; %.2f times the reference's "
              "p99 (the library as the server reads it %.2f times, end to end %.2f times)\n",
              stamp.p99, kTargetP99Us, stamp.p99 <= kTargetP99Us ? "met" : "missed", ratio,
              ref.p99 > 0 ? lib.p99 / ref.p99 : 0, ref.p99 > 0 ? rep.p99 / ref.p99 : 0);
  std::printf("RESULT replay streams=%d rate=1000 seconds=%.0f p99_us=%.1f ref_p99_us=%.1f vs_ref_p99=%.2f "
              "library_p99_us=%.1f release_p99_us=%.1f end_to_end_p99_us=%.1f server_cpu_pct=%.1f\n",
              streams, seconds, stamp.p99, ref.p99, ratio, lib.p99, polled.p99, rep.p99, 100.0 * cpu / played);
  const uint64_t all = records * static_cast<uint64_t>(streams);
  return got == all && unstamped == 0 && libSeen == all && polledSeen == polledRecords * static_cast<uint64_t>(streams)
             ? 0
             : 1;
}
