// The bridge's platform seam on Linux (platform.h): the host name, the stop
// signals (they only set a flag), private files, and the session workers,
// spawned with pipes for their standard input and output that no other
// child inherits (O_CLOEXEC); a worker that does not end when its input
// closes is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <ctime>

// Wraps the POSIX calls behind the bridge's platform functions. A stop signal only sets g_stop,
// which stopRequested() polls. start() makes two pipes and spawns the child on their far ends;
// write() and read() then move exact byte counts through writeAll() and readAll(), which also
// serve the child's side. finish() closes the input, reaps the child and resets the fields, so the
// destructor may call it again.
extern char** environ;

#include "bridge/platform.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }
}  // namespace

std::string machineName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0) return "";
  // gethostname need not terminate a name it had to cut.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

void catchStopSignals() { port::catchStopSignals(onStop); }

bool stopRequested() { return g_stop != 0; }

bool fileIsPrivate(const char* path, std::string* why) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    *why = std::string(path) + " cannot be read";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string(path) + " is not a regular file";
    return false;
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    *why = std::string(path) + " may be read by others than its owner (chmod 600 it)";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *why = std::string(path) + " belongs to another user";
    return false;
  }
  return true;
}

bool fileExists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}


namespace {
bool readAll(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of input, even midway: the caller gets false though part of data may already
    // be filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool writeAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

WorkerProcess::~WorkerProcess() { finish(2000); }

bool WorkerProcess::start(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lack the close-on-exec flag, so the child keeps them as 0 and 1 while
  // the original ends close.
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search is made, so args[0] must be a path; failure comes back as the return value.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must go: a copy of fromChild[1] kept here would stop read() from seeing the
  // end of output when the worker dies.
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  pid_ = pid;
  in_ = toChild[1];
  out_ = fromChild[0];
  return true;
}

bool WorkerProcess::write(const void* data, size_t n) {
  // A worker that died must not end the bridge with SIGPIPE.
  static const bool ignored = [] { signal(SIGPIPE, SIG_IGN); return true; }();
  (void)ignored;
  return in_ >= 0 && writeAll(in_, data, n);
}

bool WorkerProcess::read(void* data, size_t n) { return out_ >= 0 && readAll(out_, data, n); }

void WorkerProcess::finish(int ms) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0) {
    bool ended = false;
    // With ms 0 the child is still checked once; a negative ms goes straight to the kill.
    for (int waited = 0; waited <= ms; waited += 10) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) { ended = true; break; }
      timespec ts{0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void killProcess(int pid) {
  // kill() with 0 or -1 would signal a whole group or every process it may reach, and pid() is -1
  // without a worker.
  if (pid > 0) ::kill(pid, SIGKILL);
}

bool readInput(void* data, size_t n) { return readAll(0, data, n); }
bool writeOutput(const void* data, size_t n) { return writeAll(1, data, n); }

void ignoreStopSignals() {
  port::ignoreStopSignals();
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace qiv::bridge
