// Helpers of the platform layer tests: unique object names, the paths behind
// them, and peer processes running port_helper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "port/port.h"

namespace qiv::port::test {

constexpr int kLimitMs = 10000;  // generous limit of every cross-thread or cross-process wait

// A name unique to the running test, with `tag` appended.
std::string uniqueName(const char* tag);
// The file behind a named object, and behind a running mutex.
std::string shmPath(const std::string& name);
std::string lockPath(const std::string& name);

// A port_helper process. Killed and reaped when it goes out of scope.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits for the exit and returns the exit status (-1 when killed or lost).
  int join();
  // SIGKILL, then waits until the process has ended without reaping it, so
  // its pid stays taken by a zombie.
  void killAndWaitDead();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace qiv::port::test
