// Test main of the platform layer tests: each test process gets a namespace of
// its own, and its leftovers are removed when it ends.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/port/port_test_util.h"

extern char** environ;

namespace qiv::port::test {

std::string uniqueName(const char* tag) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "x";
  for (char& c : n)
    if (c == '/') c = '_';
  return n + "." + tag;
}

std::string shmPath(const std::string& name) { return objectDirectory() + name; }

std::string lockPath(const std::string& name) { return shmPath(name) + ".lock"; }

Peer::Peer(std::vector<std::string> args) {
  args.insert(args.begin(), QIV_PORT_HELPER);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, QIV_PORT_HELPER, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

Peer::~Peer() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Peer::join() {
  int status = 0;
  if (pid_ <= 0 || reaped_ || waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::killAndWaitDead() {
  siginfo_t info;
  kill(pid_, SIGKILL);
  waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

namespace {

// Removes every object of this process's namespace (leftovers of killed peers
// and of tests that leave objects behind on purpose).
class NamespaceCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string dir = objectDirectory();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
    rmdir(dir.c_str());
  }
};

}  // namespace
}  // namespace qiv::port::test

int main(int argc, char** argv) {
  // Parallel test processes (and parallel runs) must not meet: every process
  // gets its own namespace below whatever the caller chose. Peers inherit it.
  const char* outer = getenv("QIV_NAMESPACE");
  std::string ns = (outer != nullptr && *outer != '\0' ? std::string(outer) + "-" : "") + "t" +
                   std::to_string(getpid());
  setenv("QIV_NAMESPACE", ns.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qiv::port::test::NamespaceCleanup);
  return RUN_ALL_TESTS();
}
