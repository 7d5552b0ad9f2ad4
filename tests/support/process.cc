/*
 * Runs helper processes for tests on Linux and inspects or prepares the named object files those
 * processes share. A child's standard output comes back through a pipe into a buffer that is cut
 * into lines, while its exit is collected separately by polling waitpid. A second kind of child
 * does nothing but hold a file lock until it is killed. The namespace is set through the
 * environment, so it must be chosen before children are started, and its directory is emptied when
 * the test process exits normally.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/port.h"

extern char** environ;

namespace qiv::test {

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait(10000);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  int fds[2];
  // Both ends close on exec, but the duplicate made on descriptor 1 does not, so standard output
  // is the child's only copy of the write end.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // No PATH search happens here: the first argument must be a usable path, so argv can't be empty.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // A failed spawn leaves the pid unspecified, and kill, wait and the destructor act on any
    // positive value.
    pid_ = -1;
    return false;
  }
  out_ = fds[0];
  return true;
}

// Bytes after the newline stay buffered for the next call, so a line already buffered is returned
// even with a zero timeout. At end of output, a last piece without a newline is not returned.
bool ChildProcess::readLine(std::string* line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Lines that don't match are consumed and lost to later reads.
bool ChildProcess::waitFor(const std::string& prefix, std::string* line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string l;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readLine(&l, static_cast<int>(left))) return false;
    if (l.compare(0, prefix.size(), prefix) == 0) {
      if (line) *line = l;
      return true;
    }
  }
}

void ChildProcess::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Returns the raw wait status, not the exit code: exit code 1 arrives as 256. A timeout gives -1
// and leaves the child running.
int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    // Reaping has no event to wait on; a short poll of waitpid it is.
    usleep(2000);
  }
}

std::string siblingProgram(const char* name) {
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  return std::string(dir) + name;
}

namespace {
std::string g_objectDir;  // the object directory of this test process's namespace

// Removes what this test process and its children left in their namespace.
void removeOwnObjects() {
  DIR* d = opendir(g_objectDir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
  rmdir(g_objectDir.c_str());
}
}  // namespace

std::vector<std::string> namespaceObjects() {
  std::vector<std::string> out;
  DIR* d = opendir(port::objectDirectory());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

bool FlockHolder::hold(const std::string& objectName) {
  release();
  // Built before the fork, because allocating memory in the child could deadlock on a lock another
  // thread held.
  const std::string path = std::string(port::objectDirectory()) + objectName;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    // Only what is safe after a fork of a process with threads.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    // _exit skips the atexit handlers, which would otherwise empty the parent's object directory.
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char c = 'n';
  // If the child dies before reporting, the closed write ends make read return 0 instead of
  // blocking.
  const bool ok = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  return ok;
}

void FlockHolder::release() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Once this returns, the child is gone and its lock with it.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool makeUnfinishedObject(const std::string& objectName) {
  const std::string path = std::string(port::objectDirectory()) + objectName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool objectExists(const std::string& objectName) {
  struct stat st;
  return lstat((std::string(port::objectDirectory()) + objectName).c_str(), &st) == 0;
}

bool waitStopped(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  for (;;) {
    char buf[512] = "";
    if (FILE* f = std::fopen(path, "r")) {
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      buf[n] = '\0';
      std::fclose(f);
    }
    // The command name may itself contain spaces or parentheses, so the state is sought after the
    // last one: "12 (a) b) T" gives T.
    const char* p = std::strrchr(buf, ')');
    if (p != nullptr && p[1] == ' ' && p[2] == 'T') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(2000);  // a stop has no event to wait on
  }
}

void useOwnObjectNamespace() {
  char ns[64];
  std::snprintf(ns, sizeof ns, "t%u", static_cast<unsigned>(getpid()));
  setenv("QIV_NAMESPACE", ns, 1);
  g_objectDir = port::objectDirectory();
  std::atexit(removeOwnObjects);
}

}  // namespace qiv::test
