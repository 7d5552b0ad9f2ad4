// Child processes for multi-process tests: spawn a program with a pipe on its
// standard output, read its lines with a time limit, kill it, reap it.
#pragma once

#include <sys/types.h>
#ifdef _WIN32
#include <stdlib.h>
// wait() gives the child's exit code itself on Windows; kill() ends a child
// with TerminateProcess for any signal but SIGINT.
#define WIFEXITED(status) ((status) >= 0)
#define WEXITSTATUS(status) (status)
#ifndef SIGKILL
#define SIGKILL 9
#endif
// For this process and the programs it starts (process_win32.cc).
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#else
#include <sys/wait.h>
#endif

#include <string>
#include <vector>

namespace qiv::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // withStderr: the child's standard error goes into the same pipe as its
  // output (else to the test's own).
  bool start(const std::vector<std::string>& argv, bool withStderr = false);
  // Next line of the child's output (without '\n'); false on time-out or EOF.
  bool readLine(std::string* line, int timeoutMs = 10000);
  // Reads lines until one starts with `prefix`; returns that line in *line.
  bool waitFor(const std::string& prefix, std::string* line = nullptr, int timeoutMs = 10000);
  void kill(int sig);
  // Waits for the child to end; returns its exit status or -1 (time-out).
  int wait(int timeoutMs = 10000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
#ifdef _WIN32
  void* process_ = nullptr;  // the child's process handle, so its pid stays ours
#endif
};

// A program built next to the test binaries (e.g. "qivtestclient").
std::string siblingProgram(const char* name);

// Runs qivctl with `args` to its end: its exit status (-1 when it could not
// start or did not end) and its output lines.
inline int runQivctl(const std::vector<std::string>& args, std::vector<std::string>* lines,
                     bool withStderr = false) {
  ChildProcess p;
  std::vector<std::string> argv = {siblingProgram("qivctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv, withStderr)) return -1;
  std::string l;
  while (p.readLine(&l, 30000)) lines->push_back(l);
  int st = p.wait(30000);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
// Gives this test process (and the children it starts) a namespace of its own
// for named objects, so test binaries may run side by side.
void useOwnObjectNamespace();
// The named objects of this process's namespace (every file there, without
// the namespace's prefix). The one place the tests know where objects live.
std::vector<std::string> namespaceObjects();

#ifndef _WIN32
// A process that keeps the lock of one object file of this namespace, as a
// stray process, or a client stopped inside its create-or-open, would: it
// locks the file (made, empty, when missing) and waits until it is let go.
class FlockHolder {
 public:
  FlockHolder() = default;
  ~FlockHolder() { release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  // True once the lock is held.
  bool hold(const std::string& objectName);
  void release();  // ends the process, and with it the lock

 private:
  pid_t pid_ = -1;
};

// An object file that nobody set up (an empty file), as one whose maker died
// while making it: the next sweep that can lock it removes it.
bool makeUnfinishedObject(const std::string& objectName);
bool objectExists(const std::string& objectName);
// Waits until process `pid` is stopped (SIGSTOP), at most timeoutMs.
bool waitStopped(pid_t pid, int timeoutMs);
#endif

}  // namespace qiv::test
