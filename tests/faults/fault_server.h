// A qivserverd child on the simulated device library, and what the fault
// tests ask of it: its status block, waits on it with deadlines, and scripted
// clients (qivtestclient) to start, follow and kill. On both platforms (the
// resume tests run under wine too).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/server_status.h"
#include "core/channel/status.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace qiv::test {

// Polls `done` every few milliseconds until it holds or `timeoutMs` passed.
// Nothing here has an event to wait on: the status block is rewritten by a
// publisher thread every 100 ms.
inline bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (port::monotonicMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server's status block now; magic 0 when it can't be read.
inline std::unique_ptr<StatusBlock> serverStatus() {
  auto b = std::make_unique<StatusBlock>();
  if (!readStatus(b.get())) b->magic = 0;
  return b;
}

// True when the status block shows nothing of process `pid`: no session, no
// card-open record, no subscription and no event it gave.
inline bool nothingOf(const StatusBlock& b, uint32_t pid) {
  if (b.magic != kStatusMagic) return false;
  for (uint32_t i = 0; i < b.sessionCount; ++i)
    if (b.sessions[i] == pid) return false;
  for (uint32_t i = 0; i < b.cardRecordCount; ++i)
    if (b.cards[i].clientPid == pid) return false;
  for (uint32_t i = 0; i < b.subscriptionCount; ++i)
    if (b.subscriptions[i].clientPid == pid) return false;
  for (uint32_t i = 0; i < b.giftCount; ++i)
    if (b.giftGivers[i] == pid) return false;
  return true;
}

class FaultServer {
 public:
  ~FaultServer() { stop(); }
  // Starts qivserverd and waits for its ready line.
  void start() {
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->start({siblingProgram("qivserverd")}));
    std::string line;
    ASSERT_TRUE(server_->waitFor("qivserverd", &line, 30000));
    ASSERT_NE(line.find("ready"), std::string::npos) << line;
    ASSERT_TRUE(pollUntil([] { return serverStatus()->magic == kStatusMagic; }, 10000));
  }
  // A clean stop (twice SIGINT: the second one stops it even while a client
  // holds a card). Returns the exit status, -1 when it did not end in time.
  int stop() {
    if (!server_) return -1;
    server_->kill(SIGINT);
    std::string line;
    server_->waitFor("qivserverd stopped", &line, 1000);
    server_->kill(SIGINT);
    int st = server_->wait(30000);
    server_.reset();
    return st;
  }
  void kill() {
    if (!server_) return;
    server_->kill(SIGKILL);
    server_->wait(30000);
    server_.reset();
  }
  uint32_t pid() const { return server_ ? static_cast<uint32_t>(server_->pid()) : 0; }

 private:
  std::unique_ptr<ChildProcess> server_;
};

// A scripted client: qivtestclient with the given steps.
inline std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& steps) {
  auto c = std::make_unique<ChildProcess>();
  std::vector<std::string> argv = {siblingProgram("qivtestclient")};
  argv.insert(argv.end(), steps.begin(), steps.end());
  if (!c->start(argv)) return nullptr;
  return c;
}

// Writes a simulated device library configuration and points the children
// started from now on at it; `which` tells several apart.
inline void useDeviceConfig(const char* text, const char* which = "") {
  std::string name = "qiv-faults-" + std::to_string(port::currentProcessId()) + which + ".conf";
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text, f);
  std::fclose(f);
  setenv("QIV_DEVSIM_CONFIG", path.c_str(), 1);
}

}  // namespace qiv::test
