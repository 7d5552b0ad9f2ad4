// qivbench serve: the server's CPU time per delivered record. 16 client
// processes each read two streams of 1000 records per second (kind 4,
// 288-byte records, and kind 1, 54 bytes), first through the one-record read,
// then through the batch read, on one server in the same run. By default all
// clients share the two streams of card 0 (the server's reason to be: one
// device stream, many readers); with --distinct each client has a card of its
// own (32 streams). The cards are of model 1, whose five streams each (one
// port each of kinds 1 to 4, and the card's event stream) fit the server's
// 100-stream table.
//
// The server is the real qivserverd on the simulated device library. Its CPU
// time is read from /proc over the measured window, in all and without the
// simulated library's generator thread (which stands in for the hardware);
// the records are counted by the clients in the same window.
//
// Each path runs twice: with clients that wait for their event and read both
// streams until they are empty on every wake-up (eager), and with clients
// that read at most every --pace MS milliseconds (10; paced: a client that
// takes its records in bulk; a 512-record ring holds half a second). A fifth
// run has eager batch clients that asked for a wake fill: the server signals
// them once a ring holds kWakeFill records, and they read on every wake-up and
// whenever kWakeFillLimitMs passed without one. The RESULT line compares eager
// one-record clients (today's) with paced batch clients, and with the wake
// fill clients (--wake-fill N, 16 by default; their waits end after N + 4 ms).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/zmq_ref.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qiv;

constexpr int kClients = 16;
constexpr uint32_t kRecordSize = 288;
// The eager clients with a wake fill: the fill asked for (--wake-fill), and the
// time limit of their waits, their latency budget for records below the fill:
// a little more than the fill takes at 1000 records per second.
constexpr int kWakeFill = 16;
int wakeFillLimitMs(int fill) { return fill + 4; }
const std::vector<bench::StreamRef> kStreams = {{4, 0}, {1, 0}};
// The latency budget of the seventh run (--budget-us) and of qivbench
// latency's budget run: the server wakes its direct clients once their
// oldest record has waited this long.
constexpr int kBudgetUs = 2000;

volatile sig_atomic_t g_counting = 0;
volatile sig_atomic_t g_done = 0;
void onStart(int) { g_counting = 1; }
void onStop(int) { g_done = 1; }

struct Run {
  double cpu = 0, cpuWithoutDevice = 0;
  uint64_t records = 0, gaps = 0, rounds = 0;  // rounds: client wake-ups that read
  bench::LatencyHistogram latency;              // with `latency` only
};

// One pass of `count` clients in one mode ("one-record", "batch", "direct");
// with `latency` they also time every record from the device's stamp to
// their having it. False on failure.
bool runServeClients(bench::ServerProcess& server, const char* mode, int count, double seconds, int paceMs,
                     int wakeFill, bool distinct, bool latency, Run* out, int budgetUs = 0) {
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<test::ChildProcess>());
    if (!clients.back()->start({test::siblingProgram("qivbench"), "serve-client", mode,
                                std::to_string(distinct ? i : 0),
                                std::to_string(paceMs), std::to_string(wakeFill), latency ? "latency" : "count",
                                std::to_string(budgetUs)}) ||
        !clients.back()->waitFor("ready", nullptr, 30000)) {
      std::fprintf(stderr, "serve: client %d did not start\n", i);
      return false;
    }
  }
  // Let every stream reach its steady rate before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu0 = server.cpuSeconds(), dev0 = server.cpuSecondsWithoutDevice();
  for (auto& c : clients) c->kill(SIGUSR1);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = server.cpuSeconds(), dev1 = server.cpuSecondsWithoutDevice();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : clients) c->kill(SIGUSR2);
  Run r;
  for (auto& c : clients) {
    std::string line;
    unsigned long long n = 0, gaps = 0, rounds = 0;
    if (latency && (!c->waitFor("latency ", &line, 30000) || !r.latency.parse(line.c_str() + 8))) {
      std::fprintf(stderr, "serve: a client gave no latencies\n");
      return false;
    }
    if (!c->waitFor("delivered", &line, 30000) ||
        std::sscanf(line.c_str(), "delivered %llu gaps %llu rounds %llu", &n, &gaps, &rounds) != 3) {
      std::fprintf(stderr, "serve: a client gave no count\n");
      return false;
    }
    r.records += n;
    r.gaps += gaps;
    r.rounds += rounds;
    c->wait(10000);
  }
  if (cpu0 < 0 || cpu1 < 0 || r.records == 0) return false;
  r.cpu = cpu1 - cpu0;
  r.cpuWithoutDevice = dev1 - dev0;
  std::printf("%-10s %llu records in %.1f s (%.0f/s), %.1f per client wake-up, %llu sequence gaps; server CPU "
              "%.2f s (%.0f%% of a core), %.2f s without the device generator\n",
              mode, static_cast<unsigned long long>(r.records), wall, r.records / wall,
              r.rounds ? static_cast<double>(r.records) / r.rounds : 0.0, static_cast<unsigned long long>(r.gaps),
              r.cpu, 100 * r.cpu / wall, r.cpuWithoutDevice);
  *out = r;
  return true;
}

bool runClients(bench::ServerProcess& server, const char* mode, double seconds, int paceMs, int wakeFill,
                bool distinct, Run* out, int budgetUs = 0) {
  return runServeClients(server, mode, kClients, seconds, paceMs, wakeFill, distinct, false, out, budgetUs);
}

}  // namespace

int benchServeClient(int argc, char** argv) {
  if (argc < 5) return 2;
  const bool oneRecord = !std::strcmp(argv[1], "one-record");
  // Direct: the ring read straight from the mapping, waits through the
  // library (so the server signals only a waiting client).
  const bool direct = !std::strcmp(argv[1], "direct");
  const bool latency = argc >= 6 && !std::strcmp(argv[5], "latency");
  const uint16_t card = static_cast<uint16_t>(std::atoi(argv[2]));
  const int paceMs = std::atoi(argv[3]);
  const int wakeFill = std::atoi(argv[4]);
  // A latency budget (us): the server wakes the client once its oldest
  // record not woken for has waited that long (0: none).
  const int budgetUs = argc >= 7 ? std::atoi(argv[6]) : 0;
  signal(SIGUSR1, onStart);
  signal(SIGUSR2, onStop);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  client::Session s;
  s.useOneRecordReads(oneRecord);
  s.useDirectReads(direct);
  port::Handle ev = port::createEvent(nullptr);
  std::string why;
  if (!bench::openAndStart(s, card, kStreams, ev, &why)) {
    std::fprintf(stderr, "serve-client: %s\n", why.c_str());
    return 1;
  }
  // A wake fill: the server signals once a ring holds that many records (or
  // would lose one); the client reads on every wake-up and, for what stays
  // below the fill, when its own time limit passes.
  for (const bench::StreamRef& r : kStreams) {
    client::RingCapacity ring;
    if (wakeFill > 0 && (s.setWakeFill(r.kind, card, r.port, static_cast<uint32_t>(wakeFill), &ring) != client::Status::Ok ||
                         ring.result != RES_OK)) {
      std::fprintf(stderr, "serve-client: no wake fill (result %d)\n", ring.result);
      return 1;
    }
  }
  for (const bench::StreamRef& r : kStreams) {
    client::RingCapacity ring;
    if (budgetUs > 0 &&
        (s.setLatencyBudget(r.kind, card, r.port, static_cast<uint32_t>(budgetUs), &ring) != client::Status::Ok ||
         ring.result != RES_OK)) {
      std::fprintf(stderr, "serve-client: no latency budget (result %d)\n", ring.result);
      return 1;
    }
  }
  std::vector<client::StreamId> ids;
  for (const bench::StreamRef& r : kStreams) ids.push_back({r.kind, card, r.port});
  bench::LatencyHistogram hist;
  std::printf("ready\n");
  std::vector<uint8_t> buf(64 * kRecordSize);
  uint32_t lastSeq[2] = {0, 0};
  uint64_t delivered = 0, gaps = 0, rounds = 0;
  auto lastRound = Clock::now();
  while (!g_done) {
    if (direct) {
      bool ready = false;
      if (s.waitRecords(ev, ids.data(), static_cast<int>(ids.size()), wakeFill > 0 ? wakeFillLimitMs(wakeFill) : 100,
                        &ready) != client::Status::Ok)
        return 1;
      if (!ready && wakeFill == 0) continue;
    } else if (wakeFill > 0) {
      if (port::waitEvent(ev, wakeFillLimitMs(wakeFill)) == port::kWaitFailed) return 1;
    } else if (port::waitEvent(ev, 100) != port::kWaitSignalled) {
      continue;
    }
    rounds += g_counting;
    if (paceMs > 0) {
      auto next = lastRound + std::chrono::milliseconds(paceMs);
      if (Clock::now() < next) std::this_thread::sleep_until(next);
    }
    lastRound = Clock::now();
    for (size_t k = 0; k < kStreams.size(); ++k) {
      client::RecordsRead got;
      do {
        if (s.readRecords(kStreams[k].kind, card, kStreams[k].port, buf.data(),
                          static_cast<uint32_t>(buf.size()), &got) != client::Status::Ok)
          return 1;
        const uint64_t now = latency && g_counting ? bench::monotonicUs() : 0;
        for (uint32_t i = 0; i < got.count; ++i) {
          uint32_t seq;
          std::memcpy(&seq, buf.data() + i * got.recordSize + sim::kRecSeqAt, 4);
          if (now != 0) {
            uint64_t made;
            std::memcpy(&made, buf.data() + i * got.recordSize + sim::kRecTimeAt, 8);
            hist.add(static_cast<int64_t>(now - made));
          }
          if (g_counting && lastSeq[k] != 0 && seq != lastSeq[k] + 1) ++gaps;
          lastSeq[k] = seq;
        }
        if (g_counting) delivered += got.count;
      } while (got.more);
    }
  }
  bench::stopAndClose(s, card, kStreams);
  port::closeHandle(ev);
  if (latency) std::printf("latency %s\n", hist.text().c_str());
  std::printf("delivered %llu gaps %llu rounds %llu\n", static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(rounds));
  return 0;
}

int benchServe(int argc, char** argv) {
  double seconds = 10;
  int paceMs = 10;
  int wakeFill = kWakeFill;
  int budgetUs = kBudgetUs;
  bool distinct = false;
  int only = -1;  // --only N: run N (1 to 7) alone and stop (for a profiler; no RESULT line)
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = std::atoi(argv[++i]) - 1;
      continue;
    }
    if (!std::strcmp(argv[i], "--pace") && i + 1 < argc) paceMs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--budget-us") && i + 1 < argc) budgetUs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--wake-fill") && i + 1 < argc) wakeFill = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--distinct")) distinct = true;
    else seconds = std::atof(argv[i]);
  }
  if (seconds <= 0) seconds = 10;
  if (paceMs <= 0) paceMs = 10;
  if (wakeFill <= 1) wakeFill = kWakeFill;
  if (budgetUs <= 0) budgetUs = kBudgetUs;
  std::string cards;
  for (int c = 0; c < kClients; ++c) cards += "card " + std::to_string(c) + " 1\n";
  cards += "rate all 1000\ncard-event 0\n";
  bench::ServerProcess server;
  if (!server.start(cards)) {
    std::fprintf(stderr, "qivbench serve: the server did not start\n");
    return 1;
  }
  std::printf("serve: %d clients reading two streams each (kinds 4 and 1) at 1000 records/s, %s, %.0f s per run;\n"
              "clients read on every wake-up (eager) or at most every %d ms (paced)\n",
              kClients, distinct ? "each on a card of its own (32 streams)" : "all on the same two streams of card 0",
              seconds, paceMs);
  // Per path and client pace: server CPU per delivered record, in all and
  // without the device generator, in microseconds.
  struct Config {
    const char* mode;
    int pace;
    int wakeFill;
    int budgetUs;
    double us = 0, serverOnlyUs = 0;
  } configs[] = {{"one-record", 0, 0, 0}, {"batch", 0, 0, 0}, {"one-record", paceMs, 0, 0}, {"batch", paceMs, 0, 0},
                 {"batch", 0, wakeFill, 0}, {"direct", 0, 0, 0}, {"direct", 0, 0, budgetUs}};
  int index = -1;
  for (Config& c : configs) {
    if (only >= 0 && ++index != only) continue;
    Run r;
    std::printf("%-6s ", c.pace > 0 ? "paced" : c.wakeFill > 0 ? "fill" : c.budgetUs > 0 ? "budget" : "eager");
    std::fflush(stdout);
    if (!runClients(server, c.mode, seconds, c.pace, c.wakeFill, distinct, &r, c.budgetUs)) {
      std::fprintf(stderr, "qivbench serve: a measurement failed\n");
      return 1;
    }
    c.us = r.cpu / r.records * 1e6;
    c.serverOnlyUs = r.cpuWithoutDevice / r.records * 1e6;
    if (only >= 0) {
      std::printf("server CPU per delivered record: %.2f / %.2f us (server pid %d)\n", c.us, c.serverOnlyUs,
                  static_cast<int>(server.pid()));
      return 0;
    }
  }
  std::printf("server CPU per delivered record (us), all / without the device generator:\n"
              "  eager: one-record %.2f / %.2f, batch %.2f / %.2f\n"
              "  paced: one-record %.2f / %.2f, batch %.2f / %.2f\n"
              "  eager with a wake fill of %d (waits limited to %d ms): batch %.2f / %.2f\n",
              configs[0].us, configs[0].serverOnlyUs, configs[1].us, configs[1].serverOnlyUs, configs[2].us,
              configs[2].serverOnlyUs, configs[3].us, configs[3].serverOnlyUs, wakeFill, wakeFillLimitMs(wakeFill),
              configs[4].us, configs[4].serverOnlyUs);
  std::printf("  eager, reading their rings directly: %.2f / %.2f\n", configs[5].us, configs[5].serverOnlyUs);
  std::printf("  eager, reading their rings directly with a latency budget of %d us: %.2f / %.2f\n", budgetUs,
              configs[6].us, configs[6].serverOnlyUs);
  // The reference in the same run: one publisher, 16 subscriber processes,
  // the same two message sizes at the same rate.
  bench::ZmqPacedRun z;
  if (!bench::zmqPaced(kClients, seconds, 1000, {kRecordSize, 54}, &z)) {
    std::fprintf(stderr, "qivbench serve: the ZeroMQ run failed%s\n",
#ifdef QIV_HAVE_ZMQ
                 ""
#else
                 " (built without libzmq: install libzmq3-dev and configure again)"
#endif
    );
    return 1;
  }
  const double zmqUs = z.cpuSeconds / static_cast<double>(z.delivered) * 1e6;
  std::printf("reference: %s; %d subscribers, %u- and 54-byte messages at 1000/s each: %llu delivered, "
              "publisher CPU %.2f s, %.2f us per delivered message\n",
              bench::kZmqVariant, kClients, kRecordSize, static_cast<unsigned long long>(z.delivered), z.cpuSeconds,
              zmqUs);
  // The last line compares today's clients (one record per request, read on
  // every wake-up) with clients that take their records in bulk through the
  // batch read.
  std::printf("RESULT serve clients=%d streams=%d per_record_cpu_us=%.3f batch_cpu_us=%.3f batch_vs_per_record=%.3f "
              "eager_batch_cpu_us=%.3f paced_per_record_cpu_us=%.3f pace_ms=%d wake_fill_batch_cpu_us=%.3f "
              "wake_fill_vs_per_record=%.3f wake_fill=%d direct_cpu_us=%.3f zmq_cpu_us=%.3f direct_vs_zmq=%.3f "
              "budget_cpu_us=%.3f budget_us=%d budget_server_only_cpu_us=%.3f direct_server_only_cpu_us=%.3f\n",
              kClients, distinct ? kClients * 2 : 2, configs[0].us, configs[3].us, configs[3].us / configs[0].us,
              configs[1].us, configs[2].us, paceMs, configs[4].us, configs[4].us / configs[0].us, wakeFill,
              configs[5].us, zmqUs, configs[5].us / zmqUs, configs[6].us, budgetUs, configs[6].serverOnlyUs,
              configs[5].serverOnlyUs);
  return 0;
}

// qivbench latency: the time from the simulated device library making a
// record (it stamps each with the monotonic clock) to a client having it,
// p50 / p99 / p99.9, for 1 and 16 clients reading both streams of card 0 on
// every wake-up, through the batch read (the request path) and straight
// from their rings; and, in the same run, ZeroMQ PUB/SUB's from send to
// receive for the same message sizes and rate.
int benchLatency(int argc, char** argv) {
  double seconds = 5.0;
  int budgetUs = kBudgetUs;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--budget-us") && i + 1 < argc) budgetUs = std::atoi(argv[++i]);
    else seconds = std::atof(argv[i]);
  }
  if (seconds <= 0) seconds = 5.0;
  if (budgetUs <= 0) budgetUs = kBudgetUs;
  std::string cards;
  for (int c = 0; c < kClients; ++c) cards += "card " + std::to_string(c) + " 1\n";
  cards += "rate all 1000\ncard-event 0\n";
  setenv("QIV_DEVSIM_STAMP", "read", 1);  // each record stamped as the library hands it over
  bench::ServerProcess server;
  if (!server.start(cards)) {
    std::fprintf(stderr, "qivbench latency: the server did not start\n");
    return 1;
  }
  std::printf("latency: clients reading two streams (kinds 4 and 1) of card 0 at 1000 records/s, %.0f s per run;\n"
              "from the device library's stamp to the client having the record\n", seconds);
  std::printf("reference: %s, the same sizes and rate, from send to receive\n", bench::kZmqVariant);
  double p99[3] = {0, 0, 0};  // at 16 clients: request, direct, zmq
  for (int clients : {1, kClients}) {
    for (const char* mode : {"batch", "direct"}) {
      Run r;
      if (!runServeClients(server, mode, clients, seconds, 0, 0, false, true, &r)) {
        std::fprintf(stderr, "qivbench latency: a measurement failed\n");
        return 1;
      }
      const char* path = !std::strcmp(mode, "batch") ? "request (batch read)" : "direct";
      std::printf("  %2d client(s), %-20s %8llu records: p50 %6.0f us  p99 %6.0f us  p99.9 %6.0f us\n", clients,
                  path, static_cast<unsigned long long>(r.latency.count()), r.latency.percentile(0.5),
                  r.latency.percentile(0.99), r.latency.percentile(0.999));
      if (clients == kClients) p99[!std::strcmp(mode, "batch") ? 0 : 1] = r.latency.percentile(0.99);
    }
    bench::ZmqPacedRun z;
    if (!bench::zmqPaced(clients, seconds, 1000, {kRecordSize, 54}, &z)) {
      std::fprintf(stderr, "qivbench latency: the ZeroMQ run failed\n");
      return 1;
    }
    std::printf("  %2d subscriber(s), %-17s %8llu messages: p50 %6.0f us  p99 %6.0f us  p99.9 %6.0f us\n", clients,
                "ZeroMQ", static_cast<unsigned long long>(z.latency.count()), z.latency.percentile(0.5),
                z.latency.percentile(0.99), z.latency.percentile(0.999));
    if (clients == kClients) p99[2] = z.latency.percentile(0.99);
  }
  // The direct clients again with a latency budget: the p99 may grow by at
  // most the budget over the budget-0 run's.
  Run b;
  if (!runServeClients(server, "direct", kClients, seconds, 0, 0, false, true, &b, budgetUs)) {
    std::fprintf(stderr, "qivbench latency: the budget run failed\n");
    return 1;
  }
  const double budgetP99 = b.latency.percentile(0.99);
  std::printf("  %2d client(s), direct, budget %d us %8llu records: p50 %6.0f us  p99 %6.0f us  p99.9 %6.0f us "
              "(%.1f records per wake-up)\n",
              kClients, budgetUs, static_cast<unsigned long long>(b.latency.count()), b.latency.percentile(0.5),
              budgetP99, b.latency.percentile(0.999), b.rounds ? static_cast<double>(b.records) / b.rounds : 0.0);
  std::printf("RESULT latency clients=%d rate=1000 direct_p99_us=%.0f request_p99_us=%.0f zmq_p99_us=%.0f "
              "direct_vs_zmq_p99=%.3f budget_us=%d budget_p99_us=%.0f budget_p99_bound_us=%.0f\n",
              kClients, p99[1], p99[0], p99[2], p99[2] > 0 ? p99[1] / p99[2] : 0.0, budgetUs, budgetP99,
              budgetUs + p99[1]);
  return 0;
}
