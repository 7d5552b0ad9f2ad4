// Shared by the benchmarks that run the real server: qivserverd as a child
// process on the simulated device library with a card file of the
// benchmark's own, and a client that opens a card and starts streams on it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/qivclient.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace qiv::bench {

// Starts qivserverd with QIV_DEVSIM_CONFIG naming a file holding `cardFile`,
// in this process's own object namespace. Stops it in the destructor.
class ServerProcess {
 public:
  ~ServerProcess();
  bool start(const std::string& cardFile);
  // The same with arguments for qivserverd; an empty card file: none (the
  // simulated library's defaults, or what the arguments ask for).
  bool startWith(const std::string& cardFile, const std::vector<std::string>& args);
  // Ends the server at once with SIGKILL, as a crash would, and reaps it.
  void kill();
  // CPU time (user + system) the server process has used, in seconds; -1 on
  // failure.
  double cpuSeconds() const;
  // The same without the simulated device library's generator thread, which
  // stands in for the hardware.
  double cpuSecondsWithoutDevice() const;
  pid_t pid() const { return child_.pid(); }

 private:
  test::ChildProcess child_;
  std::string configPath_;
};

// A benchmark stopped by a signal (SIGINT, SIGTERM, SIGHUP) or by its time
// bound stops what it started: every process noted here gets SIGTERM (then
// SIGKILL after 3 s), the servers' card files are removed, and qivbench ends
// with status 128 + the signal (the bound: SIGALRM, status 124, as timeout
// ends). ServerProcess notes its server; anything else a benchmark starts
// ends on its own once that server is gone.
void noteChild(pid_t pid, const char* removeOnStop = nullptr);
void forgetChild(pid_t pid);
// Installs the handlers and arms the bound: `limitSeconds` (QIVBENCH_LIMIT_S
// overrides it; 0: none).
void installStopHandlers(unsigned limitSeconds);

// CPU time (user + system, all threads) of the live process `pid`, in
// seconds; -1 on failure.
double processCpuSeconds(pid_t pid);

// One stream a client starts: its family/kind and port.
struct StreamRef {
  uint16_t kind;
  uint16_t port;
};

// Logs in, opens `card`, gives `event` to the server and starts each stream
// with it. On failure writes why into *why and returns false.
bool openAndStart(client::Session& s, uint16_t card, const std::vector<StreamRef>& streams,
                  port::Handle event, std::string* why);
// Stops the streams, closes the card and ends the session.
void stopAndClose(client::Session& s, uint16_t card, const std::vector<StreamRef>& streams);

}  // namespace qiv::bench
