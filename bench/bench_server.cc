#include "bench/bench_server.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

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
  const char* p = std::strrchr(buf, ')');  // the command may hold spaces
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state, then 10 more before utime (field 14).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return static_cast<long long>(utime + stime);
}

}  // namespace

ServerProcess::~ServerProcess() {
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
  child_.kill(SIGKILL);
  child_.wait();
}

bool ServerProcess::start(const std::string& cardFile) { return startWith(cardFile, {}); }

bool ServerProcess::startWith(const std::string& cardFile, const std::vector<std::string>& args) {
  test::useOwnObjectNamespace();  // a private server, never a user's
  std::vector<std::string> argv = {test::siblingProgram("qivserverd")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (cardFile.empty()) {
    unsetenv("QIV_DEVSIM_CONFIG");
    return child_.start(argv) && child_.waitFor("qivserverd");
  }
  char path[] = "/tmp/qivbench-cards-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  configPath_ = path;
  bool written = write(fd, cardFile.data(), cardFile.size()) == static_cast<ssize_t>(cardFile.size());
  close(fd);
  if (!written) return false;
  setenv("QIV_DEVSIM_CONFIG", path, 1);
  return child_.start(argv) && child_.waitFor("qivserverd");
}

double processCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  long long t = ticksOf(path);
  return t < 0 ? -1 : static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ServerProcess::cpuSeconds() const { return processCpuSeconds(child_.pid()); }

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
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
      std::fclose(f);
    }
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
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, st.port);
    b.setU32(kOffStreamEvent, s.giveEvent(event));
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
