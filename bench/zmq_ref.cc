/*
 * Measures how fast and with what latency libzmq carries messages from a publisher process to
 * subscribers over ipc. Both runs fork a publisher that sends until it is killed; the flood run
 * receives in the calling process, while the paced run forks its subscribers too and steers them
 * with SIGUSR1 and SIGUSR2. Paced messages carry their send time, from which each subscriber
 * builds a histogram that returns through a pipe as text and is summed by the parent. Without
 * libzmq both runs report failure.
 */
#include "bench/zmq_ref.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_server.h"

#ifdef QIV_HAVE_ZMQ
#include <zmq.h>
#endif

namespace qiv::bench {

uint64_t monotonicUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t LatencyHistogram::count() const {
  uint64_t n = 0;
  for (uint64_t b : buckets) n += b;
  return n;
}

// Walks the buckets until the running sum reaches the wanted rank, counted from 1. With 100
// samples and q 0.99, 0.99 * 99 = 98.01 gives rank 99; q 0 gives the smallest sample, q 1 the
// largest. An empty histogram yields 0.
double LatencyHistogram::percentile(double q) const {
  const uint64_t n = count();
  if (n == 0) return 0;
  const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(n - 1)) + 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    if (seen >= want) return static_cast<double>(i);
  }
  return static_cast<double>(kMaxUs);
}

std::string LatencyHistogram::text() const {
  std::string s = std::to_string(count());
  for (size_t i = 0; i < buckets.size(); ++i)
    if (buckets[i] != 0) s += " " + std::to_string(i) + ":" + std::to_string(buckets[i]);
  return s;
}

// Adds to the buckets without clearing them, so parsing several lines sums them. The leading total
// is skipped, since count() derives it from the buckets. Pairs added before a malformed one stay
// when false is returned.
bool LatencyHistogram::parse(const char* line) {
  char* end = nullptr;
  std::strtoull(line, &end, 10);
  if (end == line) return false;
  const char* p = end;
  while (*p == ' ') {
    char* colon = nullptr;
    unsigned long b = std::strtoul(p + 1, &colon, 10);
    if (*colon != ':') return false;
    unsigned long long c = std::strtoull(colon + 1, &end, 10);
    if (b <= kMaxUs) buckets[b] += c;
    p = end;
  }
  return true;
}

#ifdef QIV_HAVE_ZMQ
namespace {

// The process id keeps concurrent runs apart. The name must be built before the fork, so that
// parent and children agree on it.
void endpointFor(char* out, size_t len, const char* what) {
  std::snprintf(out, len, "ipc:///tmp/qivbench-zmq-%s-%d.ipc", what, static_cast<int>(getpid()));
}

// Both ends lossless: a full queue holds the publisher back, never drops.
void lossless(void* socket) {
  int zero = 0;
  // To libzmq 0 means no limit, so queued messages cost memory. The marks act on later binds and
  // connects, hence they are set before either.
  zmq_setsockopt(socket, ZMQ_SNDHWM, &zero, sizeof zero);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &zero, sizeof zero);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile sig_atomic_t g_subCounting = 0, g_subDone = 0;
void onSubStart(int) { g_subCounting = 1; }
void onSubStop(int) { g_subDone = 1; }

}  // namespace

// `size` must be at least 20, since the sequence number fills bytes 16 to 19.
double zmqFloodRate(double seconds, uint32_t size) {
  char endpoint[128];
  endpointFor(endpoint, sizeof endpoint, "flood");
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The publisher only sends; the parent ends it.
    void* ctx = zmq_ctx_new();
    void* pub = zmq_socket(ctx, ZMQ_PUB);
    lossless(pub);
    if (zmq_bind(pub, endpoint) != 0) _exit(1);
    std::vector<uint8_t> msg(size, 0x5A);
    for (uint32_t seq = 1;; ++seq) {
      std::memcpy(msg.data() + 16, &seq, 4);
      zmq_send(pub, msg.data(), msg.size(), 0);
    }
  }
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  lossless(sub);
  int timeoutMs = 5000;
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  double rate = -1;
  std::vector<uint8_t> msg(size);
  // The connect may come before the child has bound; libzmq retries in the background. The first
  // message proves the subscription is in place, so the clock starts after it and setup time is
  // not counted.
  if (zmq_connect(sub, endpoint) == 0 && zmq_recv(sub, msg.data(), msg.size(), 0) == static_cast<int>(size)) {
    uint64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    while (ok && secondsSince(t0) < seconds) {
      ok = zmq_recv(sub, msg.data(), msg.size(), 0) == static_cast<int>(size);
      n += ok;
    }
    if (ok) rate = static_cast<double>(n) / secondsSince(t0);
  }
  zmq_close(sub);
  zmq_ctx_term(ctx);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(endpoint + 6);  // the socket file, without "ipc://"
  return rate;
}

// Every size must be at least 28, as the send time fills bytes 20 to 27, and `rate` must be above
// zero, as it divides.
bool zmqPaced(int subscribers, double seconds, int rate, const std::vector<uint32_t>& sizes, ZmqPacedRun* out) {
  *out = ZmqPacedRun{};
  char endpoint[128];
  endpointFor(endpoint, sizeof endpoint, "paced");
  // One pipe per subscriber for its results: a long line written by one
  // must not interleave with another's.
  int go[2];
  if (pipe(go) != 0) return false;
  std::vector<int> results;
  pid_t pub = fork();
  if (pub < 0) return false;
  if (pub == 0) {
    // One message of each size per tick, stamped with the send time, from
    // the first byte on `go` until it is ended.
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_PUB);
    lossless(s);
    if (zmq_bind(s, endpoint) != 0) _exit(1);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    std::vector<std::vector<uint8_t>> msgs;
    for (uint32_t sz : sizes) msgs.emplace_back(sz, 0x5A);
    const auto period = std::chrono::nanoseconds(1000000000LL / rate);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t seq = 1;; ++seq) {
      // Counting from the previous deadline, not from now, keeps the average rate: after a delay,
      // ticks go out without sleeping until the schedule is met. A rate of 1000 gives a period of
      // 1,000,000 ns.
      next += period;
      {
        auto now = std::chrono::steady_clock::now();
        if (now < next) {
          timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count())};
          nanosleep(&ts, nullptr);
        }
      }
      for (auto& m : msgs) {
        const uint64_t t = monotonicUs();
        std::memcpy(m.data() + 16, &seq, 4);
        std::memcpy(m.data() + 20, &t, 8);
        zmq_send(s, m.data(), m.size(), 0);
      }
    }
  }
  std::vector<pid_t> subs;
  for (int i = 0; i < subscribers; ++i) {
    int res[2];
    if (pipe(res) != 0) break;
    pid_t c = fork();
    if (c < 0) break;
    if (c == 0) {
      close(res[0]);
      signal(SIGUSR1, onSubStart);
      signal(SIGUSR2, onSubStop);
      void* ctx = zmq_ctx_new();
      void* s = zmq_socket(ctx, ZMQ_SUB);
      lossless(s);
      // A short timeout lets the loop notice g_subDone even when no message arrives.
      int timeoutMs = 50;
      zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      zmq_setsockopt(s, ZMQ_SUBSCRIBE, "", 0);
      if (zmq_connect(s, endpoint) != 0) _exit(1);
      LatencyHistogram h;
      uint64_t n = 0;
      std::vector<uint8_t> msg(65536);
      while (!g_subDone) {
        int got = zmq_recv(s, msg.data(), msg.size(), 0);
        // A timeout returns -1 and is skipped here. Warm-up messages are still read, so that they
        // do not queue up and inflate the first counted latencies.
        if (got < 28 || !g_subCounting) continue;
        uint64_t t;
        std::memcpy(&t, msg.data() + 20, 8);
        h.add(static_cast<int64_t>(monotonicUs() - t));
        n++;
      }
      // The delivered count comes first, then the histogram with its own total: samples of 3, 3
      // and 7 give "3 3 3:2 7:1".
      std::string line = std::to_string(n) + " " + h.text() + "\n";
      size_t off = 0;
      while (off < line.size()) {
        ssize_t w = write(res[1], line.data() + off, line.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      _exit(0);
    }
    // Closed before the next fork, so that later subscribers do not inherit it and this one's exit
    // gives the parent end of file.
    close(res[1]);
    results.push_back(res[0]);
    subs.push_back(c);
  }
  // Let every subscription reach the publisher, start it, warm up, measure.
  usleep(500000);
  const char b = 1;
  bool ok = write(go[1], &b, 1) == 1 && static_cast<int>(subs.size()) == subscribers;
  usleep(500000);
  double cpu0 = processCpuSeconds(pub);
  for (pid_t c : subs) kill(c, SIGUSR1);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  for (pid_t c : subs) kill(c, SIGUSR2);
  double cpu1 = processCpuSeconds(pub);
  out->cpuSeconds = cpu1 - cpu0;
  // The results, one line per subscriber (read whole: they may be long).
  std::string all;
  char buf[65536];
  for (int fd : results) {
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
    close(fd);
  }
  size_t lines = 0;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    unsigned long long n = 0;
    char* rest = nullptr;
    n = std::strtoull(line.c_str(), &rest, 10);
    out->delivered += n;
    ok = ok && out->latency.parse(rest + 1);
    lines++;
  }
  // Reaped after the pipes are drained: a subscriber with a long line can block in write until the
  // parent reads it.
  for (pid_t c : subs) waitpid(c, nullptr, 0);
  kill(pub, SIGKILL);
  waitpid(pub, nullptr, 0);
  close(go[0]);
  close(go[1]);
  unlink(endpoint + 6);
  return ok && lines == subs.size() && cpu0 >= 0 && cpu1 >= 0 && out->delivered > 0;
}
#else
double zmqFloodRate(double, uint32_t) { return -1; }
bool zmqPaced(int, double, int, const std::vector<uint32_t>&, ZmqPacedRun*) { return false; }
#endif

}  // namespace qiv::bench
