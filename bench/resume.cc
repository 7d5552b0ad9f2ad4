// qivbench resume: how soon client programs carry on after the server is
// killed and a new one starts. Eight client processes each read a stream of
// 1000 records per second from one of three cards; the server is killed with
// SIGKILL and started again, and each client says when its first record from
// the new server arrived. Measured from the moment the new server was
// started, for all eight (the last one back) and for the median one.
//
// Two kinds of client in the same run: sessions that resume by themselves
// (the library's resume), and the reference, clients that do it by hand as
// a well-written program does today: they watch the server's process before
// each read, and when it has gone they look for a new server every
// millisecond, log in, open the card, give and attach their event and start
// the stream again. Rounds alternate between the two; the
// medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "core/channel/channel_names.h"

namespace {

using namespace qiv;

constexpr int kClients = 8;
constexpr int kRounds = 5;  // of each kind
const char kCardFile[] = "rate all 1000\n";
const std::vector<bench::StreamRef> kStreams = {{1, 0}};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Round {
  double lastBackMs = -1;    // the last client's first record from the new server
  double medianBackMs = -1;
};

// One kill and restart with kClients clients of `mode` ("resume" or "hand").
bool runRound(const char* mode, Round* out) {
  auto server = std::make_unique<bench::ServerProcess>();
  if (!server->start(kCardFile)) return false;
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::ChildProcess>());
    if (!clients.back()->start({test::siblingProgram("qivbench"), "resume-client", mode, std::to_string(i % 3)}) ||
        !clients.back()->waitFor("ready", nullptr, 30000)) {
      std::fprintf(stderr, "resume: client %d (%s) did not start\n", i, mode);
      return false;
    }
  }
  server->kill();
  const uint64_t started = port::monotonicMs();
  auto next = std::make_unique<bench::ServerProcess>();
  if (!next->start(kCardFile)) return false;
  std::vector<double> back;
  for (auto& c : clients) {
    std::string line;
    if (!c->waitFor("back ", &line, 60000)) {
      std::fprintf(stderr, "resume: a %s client did not carry on\n", mode);
      return false;
    }
    back.push_back(static_cast<double>(std::strtoull(line.c_str() + 5, nullptr, 10) - started));
  }
  for (auto& c : clients) c->kill(SIGKILL);
  for (auto& c : clients) c->wait();
  out->lastBackMs = *std::max_element(back.begin(), back.end());
  out->medianBackMs = median(back);
  return true;
}

}  // namespace

// A client: "resume" logs in with resume and only reads; "hand" logs in
// without and does it all again itself when the server has gone. Prints
// "ready" with its first record, then "back MS" (monotonic milliseconds) at
// its first record after each restart.
int benchResumeClient(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool byHand = std::strcmp(argv[1], "hand") == 0;
  const uint16_t card = static_cast<uint16_t>(std::atoi(argv[2]));
  client::Session s;
  client::LoginOptions opt;
  opt.resume = !byHand;
  opt.resumeTimeoutMs = 60000;
  port::Handle ev = port::createEvent(nullptr);
  std::string why;
  if (s.login(opt) != client::Status::Ok || !bench::openAndStart(s, card, kStreams, ev, &why)) {
    std::fprintf(stderr, "resume-client: %s\n", why.c_str());
    return 1;
  }
  std::vector<uint8_t> buffer(64 * 54);
  bool ready = false, waitingForFirst = false;
  uint32_t serverPid = s.serverPid();
  uint64_t serverStart = port::processStartTime(serverPid);
  for (;;) {
    port::waitEvent(ev, 20);
    client::RecordsRead got;
    // By hand, the client watches the server itself before each read, so
    // that it never waits on a server already gone.
    const bool gone = byHand && port::processStartTime(serverPid) != serverStart;
    client::Status st = gone ? client::Status::ServerGone
                             : s.readRecords(1, card, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
    if (st != client::Status::Ok && byHand) {
      // By hand: the old session dropped without waiting on a dead server,
      // a new login as soon as a server runs, and everything again.
      s.end(1);
      for (;;) {
        if (port::runningMutexHeld(kServerRunningMutexName, nullptr) && s.login() == client::Status::Ok &&
            bench::openAndStart(s, card, kStreams, ev, &why))
          break;
        if (s.loggedIn()) s.end(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      serverPid = s.serverPid();
      serverStart = port::processStartTime(serverPid);
      waitingForFirst = true;
      continue;
    }
    if (got.resumed) waitingForFirst = true;
    if (got.count == 0) continue;
    if (!ready) {
      std::printf("ready\n");
      std::fflush(stdout);
      ready = true;
    } else if (waitingForFirst) {
      std::printf("back %llu\n", static_cast<unsigned long long>(port::monotonicMs()));
      std::fflush(stdout);
      waitingForFirst = false;
    }
  }
}

int benchResume(int argc, char** argv) {
  const int rounds = argc >= 2 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : kRounds;
  std::vector<double> resumeLast, resumeMedian, handLast, handMedian;
  for (int r = 0; r < rounds; ++r) {
    Round a, b;
    if (!runRound("resume", &a) || !runRound("hand", &b)) return 1;
    resumeLast.push_back(a.lastBackMs);
    resumeMedian.push_back(a.medianBackMs);
    handLast.push_back(b.lastBackMs);
    handMedian.push_back(b.medianBackMs);
    std::printf("round %d: resuming sessions all back after %.0f ms (median %.0f); by hand %.0f ms (median %.0f)\n",
                r + 1, a.lastBackMs, a.medianBackMs, b.lastBackMs, b.medianBackMs);
  }
  const double rl = median(resumeLast), hl = median(handLast);
  std::printf("RESULT resume clients=%d resume_all_back_ms=%.0f resume_median_back_ms=%.0f "
              "by_hand_all_back_ms=%.0f by_hand_median_back_ms=%.0f vs_by_hand=%.3f\n",
              kClients, rl, median(resumeMedian), hl, median(handMedian), hl > 0 ? rl / hl : 0.0);
  return 0;
}
