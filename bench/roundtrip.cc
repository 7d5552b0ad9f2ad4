// qivbench roundtrip: one request that does no device work, between a client
// process and a server process, beside a raw two-process futex ping-pong over
// shared memory and a Unix-domain-socket ping-pong.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/qivclient.h"
#include "core/channel/channel.h"
#include "core/devicelib/devicelib.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- raw futex ping-pong ----------------------------------------------------
long futex(std::atomic<uint32_t>* w, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, val, nullptr, nullptr, 0);
}
// Waits until *w == want (the peer flips it and wakes us).
void futexAwait(std::atomic<uint32_t>* w, uint32_t want) {
  for (;;) {
    uint32_t v = w->load(std::memory_order_acquire);
    if (v == want) return;
    futex(w, FUTEX_WAIT, v);
  }
}

double futexPingPongUs(int rounds) {
  auto* words = static_cast<std::atomic<uint32_t>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (words == MAP_FAILED) return -1;
  std::atomic<uint32_t>* ping = &words[0];
  std::atomic<uint32_t>* pong = &words[16];
  ping->store(0);
  pong->store(0);
  pid_t child = fork();
  if (child < 0) {
    munmap(words, 4096);
    return -1;
  }
  if (child == 0) {
    for (int i = 1; i <= rounds; ++i) {
      futexAwait(ping, static_cast<uint32_t>(i));
      pong->store(static_cast<uint32_t>(i), std::memory_order_release);
      futex(pong, FUTEX_WAKE, 1);
    }
    _exit(0);
  }
  auto t0 = Clock::now();
  for (int i = 1; i <= rounds; ++i) {
    ping->store(static_cast<uint32_t>(i), std::memory_order_release);
    futex(ping, FUTEX_WAKE, 1);
    futexAwait(pong, static_cast<uint32_t>(i));
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  waitpid(child, nullptr, 0);
  munmap(words, 4096);
  return us;
}

// ---- Unix-domain-socket ping-pong -------------------------------------------
double socketPingPongUs(int rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  if (child == 0) {
    close(sv[0]);
    char c;
    for (int i = 0; i < rounds; ++i) {
      if (read(sv[1], &c, 1) != 1 || write(sv[1], &c, 1) != 1) break;
    }
    _exit(0);
  }
  close(sv[1]);
  char c = 'x';
  bool ok = true;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds && ok; ++i) {
    ok = write(sv[0], &c, 1) == 1 && read(sv[0], &c, 1) == 1;
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  close(sv[0]);
  waitpid(child, nullptr, 0);
  return ok ? us : -1;
}

// ---- the project's request round trip ----------------------------------------
int32_t nullDevice(uint16_t, const qiv::DevArg*, int) { return 1; }

double requestRoundTripUs(qiv::client::Session& s, int rounds) {
  qiv::RequestBlock b = s.block();
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The last error text request copies the session's last error text: no device
    // call, and `result` stays 1 so no error text is fetched either.
    b.setResult(1);
    int32_t result;
    if (s.request(qiv::kTypeCardManagement, qiv::kSubtypeLastErrorText, &result) != qiv::client::Status::Ok)
      return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

}  // namespace

// The server side: the real broker over a device library that answers 1.
int benchRoundtripServer(int, char**) {
  qiv::setDeviceDispatch(nullDevice);
  char err[256];
  qiv::allowOwnProcessLogins(true);  // the benchmark is its own client
  if (!qiv::startConnectionBroker(err, sizeof err)) {
    std::fprintf(stderr, "qivbench: %s\n", err);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int benchRoundtrip(int argc, char** argv) {
  int rounds = argc >= 2 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) rounds = 20000;
  qiv::test::useOwnObjectNamespace();  // a private server, never a user's

  qiv::test::ChildProcess server;
  if (!server.start({qiv::test::siblingProgram("qivbench"), "roundtrip-server"}) ||
      !server.waitFor("ready")) {
    std::fprintf(stderr, "qivbench: the benchmark server did not start\n");
    return 1;
  }
  // One process has one session at a time, so each repetition logs in a
  // plain session and a resuming one in turn: the two and the references are
  // measured in the same minute of the machine, whose wake-up costs swing
  // with its load. A resuming session's caller block is its own, copied into
  // the channel and back on every request, and event values are translated.
  qiv::client::Session s;
  qiv::client::LoginOptions resume;
  resume.resume = true;
  auto measure = [&](const qiv::client::LoginOptions& opt, int n) {
    if (s.login(opt) != qiv::client::Status::Ok) return -1.0;
    requestRoundTripUs(s, n / 10);  // warm up
    double us = requestRoundTripUs(s, n);
    s.end();
    return us;
  };
  // Every measurement answers -1 when it could not run.
  bool ok = futexPingPongUs(rounds / 10) >= 0;  // warm up
  std::vector<double> project, fx, uds, resuming;
  for (int r = 0; r < kRepetitions && ok; ++r) {
    project.push_back(measure(qiv::client::LoginOptions(), rounds));
    fx.push_back(futexPingPongUs(rounds));
    uds.push_back(socketPingPongUs(rounds));
    resuming.push_back(measure(resume, rounds));
    ok = project.back() >= 0 && fx.back() >= 0 && uds.back() >= 0 && resuming.back() >= 0;
  }
  server.kill(SIGKILL);
  server.wait();
  if (!ok) {
    std::fprintf(stderr, "qivbench: a round trip measurement failed\n");
    return 1;
  }

  double p = median(project), f = median(fx), u = median(uds), rs = median(resuming);
  std::printf("round trip of a request, median of %d runs of %d: %.2f us\n", kRepetitions, rounds, p);
  std::printf("the same, a session that resumes:                %.2f us\n", rs);
  std::printf("raw futex ping-pong:                             %.2f us\n", f);
  std::printf("unix socket ping-pong:                           %.2f us\n", u);
  std::printf("RESULT roundtrip project_us=%.3f futex_us=%.3f uds_us=%.3f vs_futex=%.3f vs_uds=%.3f "
              "resuming_us=%.3f resuming_vs_project=%.3f\n",
              p, f, u, p / f, p / u, rs, rs / p);
  return 0;
}
