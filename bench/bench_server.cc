/*
 * Runs a qivserverd child for a benchmark, drives a client session against it and reads processor
 * time from /proc. Starting a server writes its card file, exports the path through the
 * environment, spawns the child and enters it in a process-wide table. The signal handler walks
 * that table, so an entry has to be dropped before its process is reaped elsewhere. Session
 * helpers open the card before the streams and undo this in the opposite direction.
 */
#include "bench/bench_server.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/channel/request_block.h"
#include "core/families/stream_subtypes.h"

namespace qiv::bench {
namespace {

// The thread the simulated device library produces records on.
constexpr const char* kGeneratorThreadName = "devsim-gen";

// utime + stime of /proc/<pid>[/task/<tid>]/stat, in clock ticks; -1 on failure.
long long ticksOf(const char* statPath) {
  FILE* f = std::fopen(statPath, "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Searching from the end matters because the command may itself contain a closing bracket; p + 2
  // then lands on the state letter.
  const char* p = std::strrchr(buf, ')');  // the command may hold spaces
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state, then 10 more before utime (field 14).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return static_cast<long long>(utime + stime);
}

// The processes to stop at a signal, and the files to remove then.
constexpr int kNoted = 64;
// A slot holding 0 is free. The slots are atomic because the signal handler reads them while
// normal code may be changing them.
std::atomic<pid_t> g_noted[kNoted];
// Same index as g_noted. Fixed arrays let the handler use the paths without touching the heap.
char g_removeOnStop[kNoted][64];

void stopNoted(int sig) {
  static const char kBound[] = "qivbench: the time bound passed; stopping what it started\n";
  // Plain write, because stdio may not be used in a signal handler; the -1 leaves out the
  // terminating NUL.
  if (sig == SIGALRM) (void)!write(STDERR_FILENO, kBound, sizeof kBound - 1);
  // A server that still books a card of ours (this process is its client
  // too) stops at a second signal.
  for (int twice = 0; twice < 2; ++twice) {
    for (int i = 0; i < kNoted; ++i) {
      const pid_t p = g_noted[i].load();
      if (p > 0) ::kill(p, SIGTERM);
    }
    timespec t{0, 200000000};
    nanosleep(&t, nullptr);
  }
  // Up to 3 s for a clean stop, then SIGKILL (everything here is
  // async-signal-safe).
  for (int round = 0; round < 30; ++round) {
    bool any = false;
    for (int i = 0; i < kNoted; ++i) {
      const pid_t p = g_noted[i].load();
      if (p <= 0) continue;
      // Clearing the slot once the child is reaped keeps the SIGKILL below from reaching a process
      // that has since been given the same pid.
      if (waitpid(p, nullptr, WNOHANG) == p) g_noted[i].store(0);
      else any = true;
    }
    if (!any) break;
    timespec t{0, 100000000};
    nanosleep(&t, nullptr);
  }
  for (int i = 0; i < kNoted; ++i) {
    const pid_t p = g_noted[i].load();
    if (p > 0) ::kill(p, SIGKILL);
    // Outside the pid test, so the card file of a server that ended in time, whose slot is now 0,
    // is removed too.
    if (g_removeOnStop[i][0] != '\0') unlink(g_removeOnStop[i]);
  }
  // _exit runs no destructors, which is why the files are unlinked here. SIGTERM (15) gives status
  // 143.
  _exit(sig == SIGALRM ? 124 : 128 + sig);
}

}  // namespace

void noteChild(pid_t pid, const char* removeOnStop) {
  for (int i = 0; i < kNoted; ++i) {
    // Declared anew for each slot: a failed exchange overwrites it with the pid found there.
    pid_t free = 0;
    if (g_noted[i].compare_exchange_strong(free, pid)) {
      g_removeOnStop[i][0] = '\0';
      if (removeOnStop != nullptr) std::snprintf(g_removeOnStop[i], sizeof g_removeOnStop[i], "%s", removeOnStop);
      return;
    }
  }
}

void forgetChild(pid_t pid) {
  for (int i = 0; i < kNoted; ++i) {
    pid_t p = pid;
    if (g_noted[i].compare_exchange_strong(p, 0)) g_removeOnStop[i][0] = '\0';
  }
}

void installStopHandlers(unsigned limitSeconds) {
  // Text that is not a number parses as 0, which leaves the run without a bound.
  if (const char* v = std::getenv("QIVBENCH_LIMIT_S")) limitSeconds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  struct sigaction sa {};
  sa.sa_handler = stopNoted;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaction(sig, &sa, nullptr);
  if (limitSeconds != 0) alarm(limitSeconds);
}

ServerProcess::~ServerProcess() {
  // Forgotten before the wait reaps it, so a signal arriving later can't hit a reused pid.
  if (child_.pid() > 0) forgetChild(child_.pid());
  if (child_.pid() > 0) {
    child_.kill(SIGTERM);  // no client holds a card any more: a clean stop
    if (child_.wait(5000) < 0) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  if (!configPath_.empty()) unlink(configPath_.c_str());
}

void ServerProcess::kill() {
  if (child_.pid() <= 0) return;
  // Only the table entry goes here; the card file stays until the destructor unlinks it.
  forgetChild(child_.pid());
  child_.kill(SIGKILL);
  child_.wait();
}

bool ServerProcess::start(const std::string& cardFile) { return startWith(cardFile, {}); }

bool ServerProcess::startWith(const std::string& cardFile, const std::vector<std::string>& args) {
  test::useOwnObjectNamespace();  // a private server, never a user's
  std::vector<std::string> argv = {test::siblingProgram("qivserverd")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (cardFile.empty()) {
    // Keeps a card file named by an earlier start in this process from reaching the new server.
    unsetenv("QIV_DEVSIM_CONFIG");
    if (!child_.start(argv)) return false;
    noteChild(child_.pid());
    return child_.waitFor("qivserverd");
  }
  char path[] = "/tmp/qivbench-cards-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  // Stored before the write, so the destructor removes the file even when a later step fails.
  configPath_ = path;
  bool written = write(fd, cardFile.data(), cardFile.size()) == static_cast<ssize_t>(cardFile.size());
  close(fd);
  if (!written) return false;
  setenv("QIV_DEVSIM_CONFIG", path, 1);
  if (!child_.start(argv)) return false;
  // Noted before waiting for the ready line, so a signal during start-up stops this server as
  // well.
  noteChild(child_.pid(), path);
  return child_.waitFor("qivserverd");
}

double processCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  long long t = ticksOf(path);
  // At 100 ticks per second, 250 ticks become 2.5 s.
  return t < 0 ? -1 : static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ServerProcess::cpuSeconds() const { return processCpuSeconds(child_.pid()); }

// The process total includes its threads, so the ticks of the generator thread, found by name
// under task, can be subtracted from it.
double ServerProcess::cpuSecondsWithoutDevice() const {
  double total = cpuSeconds();
  if (total < 0) return -1;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(child_.pid()));
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  long long device = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[400], comm[64] = "";
    std::snprintf(path, sizeof path, "%s/%s/comm", dir, e->d_name);
    // A thread may end during the scan; its name then stays empty and matches nothing.
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
      std::fclose(f);
    }
    // Compares only the prefix, since fgets keeps the newline that ends comm.
    if (std::strncmp(comm, kGeneratorThreadName, std::strlen(kGeneratorThreadName)) != 0) continue;
    std::snprintf(path, sizeof path, "%s/%s/stat", dir, e->d_name);
    long long t = ticksOf(path);
    if (t > 0) device += t;
  }
  closedir(d);
  return total - static_cast<double>(device) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool openAndStart(client::Session& s, uint16_t card, const std::vector<StreamRef>& streams,
                  port::Handle event, std::string* why) {
  if (!s.loggedIn() && s.login() != client::Status::Ok) {
    *why = "login failed";
    return false;
  }
  RequestBlock b = s.block();
  int32_t r = 0;
  b.setU16(kOffCard, card);
  // A card that is already open counts as success.
  if (s.request(kTypeCardManagement, kSubtypeOpenCard, &r) != client::Status::Ok ||
      (r != RES_OK && r != RES_ALREADY_OPEN)) {
    *why = "cannot open card " + std::to_string(card) + " (result " + std::to_string(r) + ")";
    return false;
  }
  for (const StreamRef& st : streams) {
    StreamSubtypes sub;
    if (!streamSubtypesOf(st.kind, &sub)) {
      *why = "kind " + std::to_string(st.kind) + " has no stream";
      return false;
    }
    // Card and port are written again before each request, so none depends on what the previous
    // exchange left in the block.
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, st.port);
    b.setU32(kOffStreamEvent, s.giveEvent(event));
    // The event is set before the start, so it is in place when the first records arrive. If this
    // fails, the start is not requested and r still holds the result to report.
    bool ok = s.request(st.kind, sub.setEvent, &r) == client::Status::Ok && r == RES_OK;
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, st.port);
    ok = ok && s.request(st.kind, sub.start, &r) == client::Status::Ok && r == RES_OK;
    if (!ok) {
      *why = "cannot start port " + std::to_string(st.port) + " kind " + std::to_string(st.kind) +
             " (result " + std::to_string(r) + ")";
      return false;
    }
  }
  return true;
}

// Results are ignored on purpose of going on: a stream that fails to stop doesn't keep the card
// from being closed or the session from ending.
void stopAndClose(client::Session& s, uint16_t card, const std::vector<StreamRef>& streams) {
  RequestBlock b = s.block();
  int32_t r = 0;
  for (const StreamRef& st : streams) {
    StreamSubtypes sub;
    if (!streamSubtypesOf(st.kind, &sub)) continue;
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, st.port);
    s.request(st.kind, sub.stop, &r, 5000);
  }
  b.setU16(kOffCard, card);
  s.request(kTypeCardManagement, kSubtypeCloseCard, &r, 5000);
  s.end();
}

}  // namespace qiv::bench
