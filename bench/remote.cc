// qivbench remote: one remote reader of a drain-mode stream through the DDS
// bridge, beside Cyclone DDS's own ddsperf publisher -> subscriber with
// 288-byte samples, in one run over a pair of network namespaces joined by
// a veth pair that the benchmark makes and removes (root only).
//
// The server runs in this namespace (its channel is shared memory, which no
// network namespace separates); the bridge runs in host A and the reader
// (qivctl-remote dump --stats) in host B, so every record crosses the link.
// Runs, each SECONDS long (5 by default):
//   ddsperf       ddsperf pub size 288 in A, ddsperf sub in B, both keep-all
//                 reliable (lossless, as fast as it goes): samples per second
//   drain         the bridge forwarding a kind-4 stream in drain mode (every
//                 read makes a record): records per second at the reader, and
//                 the bridge's CPU per forwarded record
//   paced         the same stream at 100 000 records per second, reliable:
//                 what was lost (nothing, if it keeps up)
//   ping-pong     ddsperf ping in A, pong in B, 288 bytes at 1000 per second:
//                 the round trip's p50 and p99, halved for one way
//   latency       the bridge's stream at 1000 records per second: the latency
//                 from the server's read of each record (the device library
//                 stamps it then, QIV_DEVSIM_STAMP=read) to the remote reader,
//                 on one clock, beside ddsperf's one way
//   secure        the drain run again with DDS Security (the test PKI), with
//                 the governance's RTPS protection NONE and ENCRYPT: what
//                 protecting whole messages costs
// Last line:
//   RESULT remote record=288 bridge_rate=N ddsperf_rate=N vs_ddsperf=R latency_p50_us=N latency_p99_us=N
//          ddsperf_p50_us=N ddsperf_p99_us=N (one way) secure_rate=N secure_rtps_rate=N rtps_cost=R
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/process.h"

namespace {

using qiv::test::ChildProcess;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kDdsperf = "/usr/bin/ddsperf";

// Runs a program to its end; true when it exited 0.
bool run(const std::vector<std::string>& argv) {
  ChildProcess p;
  if (!p.start(argv)) return false;
  std::string line;
  while (p.readLine(&line, 10000)) {}
  int st = p.wait(10000);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Namespaces of an earlier run that was cut short (its process is gone):
// their names carry its pid.
void removeLeftovers() {
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    unsigned pid = 0;
    char side = 0;
    if (std::sscanf(e->d_name, "qivbench-%u-%c", &pid, &side) == 2 && pid != static_cast<unsigned>(getpid()) &&
        kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : stale) run({kIp, "netns", "del", n});
}

// Two hosts: namespaces A and B joined by a veth pair, removed at the end.
class HostPair {
 public:
  HostPair() {
    removeLeftovers();
    const unsigned tag = static_cast<unsigned>(getpid());
    a_ = "qivbench-" + std::to_string(tag) + "-a";
    b_ = "qivbench-" + std::to_string(tag) + "-b";
    va_ = "qbb" + std::to_string(tag) + "a";
    vb_ = "qbb" + std::to_string(tag) + "b";
    const std::string net = "10.214." + std::to_string(tag % 250) + ".";
    domain_ = 100 + static_cast<int>(tag % 100);
    dir_ = "/tmp/qivbench-remote-" + std::to_string(tag);
    ok_ = run({kIp, "netns", "add", a_}) && run({kIp, "netns", "add", b_}) &&
          run({kIp, "link", "add", va_, "type", "veth", "peer", "name", vb_}) &&
          run({kIp, "link", "set", va_, "netns", a_}) && run({kIp, "link", "set", vb_, "netns", b_}) &&
          run({kIp, "-n", a_, "addr", "add", net + "1/30", "dev", va_}) &&
          run({kIp, "-n", b_, "addr", "add", net + "2/30", "dev", vb_}) &&
          run({kIp, "-n", a_, "link", "set", "lo", "up"}) && run({kIp, "-n", b_, "link", "set", "lo", "up"}) &&
          run({kIp, "-n", a_, "link", "set", va_, "up"}) && run({kIp, "-n", b_, "link", "set", vb_, "up"}) &&
          run({"/bin/mkdir", "-p", dir_}) && config(va_, dir_ + "/a.xml") && config(vb_, dir_ + "/b.xml");
  }
  ~HostPair() {
    run({kIp, "netns", "del", a_});
    run({kIp, "netns", "del", b_});
    unlink((dir_ + "/a.xml").c_str());
    unlink((dir_ + "/b.xml").c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  int domain() const { return domain_; }
  // argv run in host A or B, with Cyclone DDS on its end of the veth alone.
  std::vector<std::string> in(char host, const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {kIp, "netns", "exec", host == 'a' ? a_ : b_, "/usr/bin/env",
                                    "CYCLONEDDS_URI=file://" + dir_ + (host == 'a' ? "/a.xml" : "/b.xml")};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  static bool config(const std::string& dev, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f,
                 "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"%s\"/></Interfaces>"
                 "<AllowMulticast>true</AllowMulticast><MaxMessageSize>65500 B</MaxMessageSize>"
                 "<FragmentSize>62000 B</FragmentSize></General><Internal><SocketReceiveBufferSize min=\"default\" max=\"4 MiB\"/>"
                 "</Internal></Domain></CycloneDDS>\n",
                 dev.c_str());
    return std::fclose(f) == 0;
  }
  std::string a_, b_, va_, vb_, dir_;
  int domain_ = 0;
  bool ok_ = false;
};

// ddsperf publisher in A, subscriber in B: the median of the subscriber's
// per-second rates (its first and last seconds left out), samples per second.
double ddsperfRate(const HostPair& h, int seconds) {
  const std::string dom = std::to_string(h.domain());
  ChildProcess sub, pub;
  if (!sub.start(h.in('b', {kDdsperf, "-i", dom, "-D", std::to_string(seconds + 3), "-k", "all", "sub"}))) return -1;
  usleep(300000);
  if (!pub.start(h.in('a', {kDdsperf, "-i", dom, "-D", std::to_string(seconds + 2), "-k", "all", "pub", "size", "288"})))
    return -1;
  std::vector<double> rates;
  std::string line;
  while (sub.readLine(&line, 15000)) {
    const size_t at = line.find(" size 288 total ");
    const size_t r = line.find(" rate ");
    if (at == std::string::npos || r == std::string::npos) continue;
    double v = std::atof(line.c_str() + r + 6);
    if (line.find("kS/s", r) != std::string::npos) v *= 1e3;
    else if (line.find("MS/s", r) != std::string::npos) v *= 1e6;
    rates.push_back(v);
  }
  sub.wait(5000);
  pub.wait(5000);
  if (rates.size() < 3) return -1;
  rates.erase(rates.begin());
  rates.pop_back();
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// ddsperf ping in A, pong in B at 1000 per second: the medians over the
// seconds (the first left out) of the round trip's p50 and p99, microseconds.
bool ddsperfPingPong(const HostPair& h, int seconds, double* p50, double* p99) {
  const std::string dom = std::to_string(h.domain());
  ChildProcess pong, ping;
  if (!pong.start(h.in('b', {kDdsperf, "-i", dom, "-D", std::to_string(seconds + 3), "pong"}))) return false;
  usleep(300000);
  if (!ping.start(h.in('a', {kDdsperf, "-i", dom, "-D", std::to_string(seconds + 1), "ping", "1000Hz", "size", "288"})))
    return false;
  std::vector<double> a, b;
  std::string line;
  while (ping.readLine(&line, 15000)) {
    const size_t m = line.find(" 50% "), n = line.find(" 99% ");
    if (line.find(" size 288 ") == std::string::npos || m == std::string::npos || n == std::string::npos) continue;
    a.push_back(std::atof(line.c_str() + m + 5));
    b.push_back(std::atof(line.c_str() + n + 5));
  }
  ping.wait(5000);
  pong.kill(SIGTERM);
  pong.wait(5000);
  if (a.size() < 2) return false;
  a.erase(a.begin());
  b.erase(b.begin());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  *p50 = a[a.size() / 2];
  *p99 = b[b.size() / 2];
  return true;
}

struct Stats {
  bool ok = false;
  double rate = 0, cpuPerRecordUs = 0;
  unsigned long long received = 0, lost = 0, gaps = 0, netLost = 0;
  unsigned p50 = 0, p99 = 0;
};

unsigned long long field(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = json.find(k);
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + k.size(), nullptr, 10);
}

// The security folders of the bridge and its reader, made by the project's
// test PKI script with the governance's RTPS protection `rtps`, under dir.
bool makePki(const std::string& dir, const char* rtps) {
  const std::string script = std::string(QIV_SOURCE_DIR) + "/scripts/make-test-pki.sh";
  if (access(script.c_str(), R_OK) != 0) return false;
  return run({"/bin/bash", script, "--rtps", rtps, dir, "bridge:benchhost", "viewer:reader"});
}

// A server with `cards`, the bridge in A, one remote reader of card 0 port 0
// kind 4 in B for `seconds`; secured with the folders under pki when it is
// not empty.
Stats bridgeRun(const HostPair& h, const std::string& cards, int seconds, const std::string& pki = "") {
  Stats out;
  qiv::bench::ServerProcess server;
  if (!server.start(cards)) return out;
  const std::string dom = std::to_string(h.domain());
  auto security = [&](const char* who) {
    return pki.empty() ? std::vector<std::string>{"--insecure"}
                       : std::vector<std::string>{"--security", pki + "/" + who};
  };
  std::vector<std::string> bargs = {qiv::test::siblingProgram("qivbridge"), "--domain", dom, "--host", "benchhost"};
  for (const std::string& a : security("bridge-benchhost")) bargs.push_back(a);
  ChildProcess bridge;
  if (!bridge.start(h.in('a', bargs)) || !bridge.waitFor("qivbridge", nullptr, 10000)) return out;
  std::vector<std::string> rargs = {qiv::test::siblingProgram("qivctl-remote"), "--domain", dom, "--json"};
  for (const std::string& a : security("reader")) rargs.push_back(a);
  for (const char* a : {"dump", "benchhost", "0", "0", "4", "--stats", "--seconds"}) rargs.push_back(a);
  rargs.push_back(std::to_string(seconds));
  ChildProcess reader;
  if (!reader.start(h.in('b', rargs))) return out;
  // The bridge's CPU while it forwards: from the reader's start to its end
  // (discovery and the stream's start included, a small part of the run).
  const double cpu0 = qiv::bench::processCpuSeconds(bridge.pid());
  std::string line, last;
  while (reader.readLine(&line, (seconds + 20) * 1000)) last = line;
  const double cpu1 = qiv::bench::processCpuSeconds(bridge.pid());
  reader.wait(5000);
  bridge.kill(SIGTERM);
  bridge.wait(10000);
  if (last.find("\"received\"") == std::string::npos) return out;
  out.received = field(last, "received");
  out.lost = field(last, "lost");
  out.gaps = field(last, "gaps");
  out.netLost = field(last, "net_lost");
  out.rate = static_cast<double>(field(last, "rate"));
  out.p50 = static_cast<unsigned>(field(last, "latency_p50_us"));
  out.p99 = static_cast<unsigned>(field(last, "latency_p99_us"));
  if (cpu0 >= 0 && cpu1 >= cpu0 && out.received > 0) out.cpuPerRecordUs = (cpu1 - cpu0) * 1e6 / out.received;
  out.ok = out.received > 0;
  return out;
}

}  // namespace

int benchRemote(int argc, char** argv) {
  int seconds = argc >= 2 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) seconds = 5;
  if (geteuid() != 0) {
    std::fprintf(stderr, "qivbench remote: needs root (it makes two network namespaces)\n");
    return 1;
  }
  for (const std::string& p : {std::string(kIp), std::string(kDdsperf), qiv::test::siblingProgram("qivbridge"),
                                qiv::test::siblingProgram("qivctl-remote")}) {
    if (access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "qivbench remote: %s is missing (iproute2, cyclonedds-tools, a build with the bridge)\n",
                   p.c_str());
      return 1;
    }
  }
  HostPair hosts;
  if (!hosts.ok()) {
    std::fprintf(stderr, "qivbench remote: cannot make the network namespaces\n");
    return 1;
  }
  const double ddsperf = ddsperfRate(hosts, seconds);
  std::printf("ddsperf pub -> sub, 288-byte samples, keep-all reliable: %.0f samples/s\n", ddsperf);
  Stats drain = bridgeRun(hosts, "card 0 32\nrate 4 drain\ncard-event 0\n", seconds);
  std::printf("bridge, drain-mode kind-4 stream (288-byte records): %.0f records/s, %llu received, %llu lost, "
              "%llu network lost; bridge CPU %.3f us per forwarded record\n",
              drain.rate, drain.received, drain.lost, drain.netLost, drain.cpuPerRecordUs);
  Stats paced = bridgeRun(hosts, "card 0 32\nrate 4 100000\nqueue 65536\ncard-event 0\n", seconds);
  std::printf("bridge, 100000 records/s, reliable: %llu received, %llu lost in the ring, %llu network lost, "
              "%llu sequence gaps; latency p50 %u us, p99 %u us; bridge CPU %.3f us per forwarded record\n",
              paced.received, paced.lost, paced.netLost, paced.gaps, paced.p50, paced.p99, paced.cpuPerRecordUs);
  double rtt50 = 0, rtt99 = 0;
  const bool ping = ddsperfPingPong(hosts, seconds, &rtt50, &rtt99);
  std::printf("ddsperf ping -> pong, 288 bytes at 1000/s: round trip p50 %.1f us, p99 %.1f us; one way p50 %.1f us, "
              "p99 %.1f us\n",
              rtt50, rtt99, rtt50 / 2, rtt99 / 2);
  // Each record stamped as the server's stream thread reads it.
  setenv("QIV_DEVSIM_STAMP", "read", 1);
  Stats slow = bridgeRun(hosts, "card 0 32\nrate 4 1000\ncard-event 0\n", seconds);
  unsetenv("QIV_DEVSIM_STAMP");
  std::printf("bridge, 1000 records/s: %llu received, %llu lost; latency from the server's read p50 %u us, p99 %u us "
              "(%.1fx and %.1fx ddsperf's one way)\n",
              slow.received, slow.lost, slow.p50, slow.p99, rtt50 > 0 ? slow.p50 / (rtt50 / 2) : 0.0,
              rtt99 > 0 ? slow.p99 / (rtt99 / 2) : 0.0);
  // DDS Security, without and with the protection of whole messages.
  const std::string pkiDir = "/tmp/qivbench-remote-pki-" + std::to_string(getpid());
  Stats plain, sealed;
  if (makePki(pkiDir + "/none", "NONE") && makePki(pkiDir + "/encrypt", "ENCRYPT")) {
    plain = bridgeRun(hosts, "card 0 32\nrate 4 drain\ncard-event 0\n", seconds, pkiDir + "/none");
    sealed = bridgeRun(hosts, "card 0 32\nrate 4 drain\ncard-event 0\n", seconds, pkiDir + "/encrypt");
  }
  run({"/bin/rm", "-rf", pkiDir});
  const double cost = plain.rate > 0 && sealed.rate > 0 ? 1.0 - sealed.rate / plain.rate : 0;
  std::printf("bridge, drain mode, DDS Security: %.0f records/s with RTPS protection NONE, %.0f with ENCRYPT "
              "(%.1f %% less)\n",
              plain.rate, sealed.rate, cost * 100);
  if (ddsperf <= 0 || !drain.ok || !paced.ok || !ping || !slow.ok || !plain.ok || !sealed.ok) {
    std::fprintf(stderr, "qivbench remote: a run failed\n");
    return 1;
  }
  std::printf("RESULT remote record=288 bridge_rate=%.0f ddsperf_rate=%.0f vs_ddsperf=%.2f latency_p50_us=%u "
              "latency_p99_us=%u ddsperf_p50_us=%.0f ddsperf_p99_us=%.0f secure_rate=%.0f secure_rtps_rate=%.0f "
              "rtps_cost=%.3f\n",
              drain.rate, ddsperf, drain.rate / ddsperf, slow.p50, slow.p99, rtt50 / 2, rtt99 / 2, plain.rate,
              sealed.rate, cost);
  return 0;
}
