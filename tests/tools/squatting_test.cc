// Another account on the machine tries to keep this user's server and clients
// from working by taking their object names first. Names in the shared
// folders must not matter; a taken object directory must stop the programs
// with a message that says which directory, whose it is and what to do.
//
// The test makes files as another account (nobody) and runs programs as an
// unused user id, so it needs root; it runs as root in CI.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "port/port.h"
#include "tests/support/process.h"

namespace qiv {
namespace {

using test::siblingProgram;

constexpr int kLimitMs = 30000;  // generous: sanitizer builds on a busy machine
constexpr int kNextPids = 400;   // how many of the next process ids get their names taken

struct Account {
  uid_t uid;
  gid_t gid;
};

// Runs fn in a child process with the identity of `who`; true when fn did.
template <typename Fn>
bool runAs(Account who, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A program started stopped, before it runs a single instruction of its own,
// so that the test can take the names of its process id first. Its standard
// output and error come through one pipe.
class Program {
 public:
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // as: the user id to run with (root's own when not given).
  bool start(const std::vector<std::string>& argv, const Account* as = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      if (as != nullptr &&
          (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
        _exit(126);
      raise(SIGSTOP);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The next line, without '\n'; false at the end or after timeoutMs.
  bool readLine(std::string* line, int timeoutMs = kLimitMs) {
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
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        if (buffer_.empty()) return false;
        *line = buffer_;
        buffer_.clear();
        return true;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Every line to the end, and the exit status (-1: killed or still running).
  int finish(std::vector<std::string>* lines) {
    std::string l;
    while (readLine(&l)) lines->push_back(l);
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

class Squatting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useOwnObjectNamespace(); }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files are made as another account";
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "needs the account 'nobody' to play the other user";
    nobody_ = Account{pw->pw_uid, pw->pw_gid};
    std::string outer = getenv("QIV_NAMESPACE");
    ns_ = outer;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr) savedXdg_ = xdg, hadXdg_ = true;
    char tmpl[] = "/tmp/qiv-squat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }

  void TearDown() override {
    for (const std::string& p : taken_) {
      if (unlink(p.c_str()) != 0) rmdir(p.c_str());
    }
    if (hadXdg_) setenv("XDG_RUNTIME_DIR", savedXdg_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  // Every name the server and a client with process id `pid` use.
  static std::vector<std::string> namesOf(uint32_t pid) {
    std::vector<std::string> names;
    char n[kChannelNameSize];
    for (ChannelObject o : {kChannelReq, kChannelAck, kChannelMem}) {
      channelObjectName(pid, o, n);
      names.push_back(n);
    }
    names.push_back("#inbox." + std::to_string(pid));
    names.push_back("#ev." + std::to_string(pid) + "." + std::to_string(port::processStartTime(pid)) + ".1");
    return names;
  }
  static std::vector<std::string> serverNames() {
    return {kLoginReqName, kLoginAckName,  kLoginMemName, kStatusBlockName,
            std::string(kServerRunningMutexName) + ".lock", "login.lock"};
  }

  // As nobody, makes a world-writable file under every name in every shared
  // place where this user's objects were kept, or could be looked for.
  void takeNames(const std::vector<std::string>& names) {
    std::string uid = std::to_string(geteuid());
    std::vector<std::string> paths;
    for (const std::string& n : names) {
      for (const std::string& place :
           {"/dev/shm/qiv." + uid + "." + ns_ + ".", "/dev/shm/qiv." + uid + ".", std::string("/dev/shm/"),
            "/dev/shm/qiv-" + uid + ".", "/dev/shm/qiv-" + uid + "-" + ns_ + ".", "/tmp/qiv-" + uid + "."})
        paths.push_back(place + n);
    }
    paths.push_back("/dev/shm/qiv-" + uid + "." + ns_);  // beside the object directory
    paths.push_back("/dev/shm/qiv-" + uid + "-" + ns_);
    std::vector<char> made(paths.size(), 0);
    ASSERT_TRUE(runAs(nobody_, [&] {
      for (size_t i = 0; i < paths.size(); ++i) {
        int fd = open(paths[i].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
        if (fd >= 0) close(fd);
        fchmodat(AT_FDCWD, paths[i].c_str(), 0666, 0);
      }
      return true;
    }));
    for (const std::string& p : paths) {
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && st.st_uid == nobody_.uid) taken_.push_back(p);
    }
  }

  // Starts argv stopped, takes the names of its process id, lets it run.
  void startWithNamesTaken(Program* p, const std::vector<std::string>& argv) {
    ASSERT_TRUE(p->start(argv));
    takeNames(namesOf(static_cast<uint32_t>(p->pid())));
    p->resume();
  }

  int ctl(const std::vector<std::string>& args, std::vector<std::string>* lines) {
    Program p;
    std::vector<std::string> argv = {siblingProgram("qivctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    startWithNamesTaken(&p, argv);
    return p.finish(lines);
  }

  Account nobody_{};
  std::string ns_, tmp_, savedXdg_;
  bool hadXdg_ = false;
  std::vector<std::string> taken_;
};

// The next process ids the kernel hands out, from the last one given.
std::vector<uint32_t> nextPids(int n) {
  unsigned last = 0, max = 32768;
  if (FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "r")) {
    if (std::fscanf(f, "%u", &last) != 1) last = 0;
    std::fclose(f);
  }
  if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    if (std::fscanf(f, "%u", &max) != 1) max = 32768;
    std::fclose(f);
  }
  std::vector<uint32_t> pids;
  for (unsigned pid = last + 1; static_cast<int>(pids.size()) < n; ++pid) {
    if (pid >= max) pid = 300;  // where the kernel starts again after a wrap
    pids.push_back(pid);
  }
  return pids;
}

struct Place {
  const char* what;
  bool runtimeDir;  // XDG_RUNTIME_DIR names a sound directory (else it is unset)
};

class SquattedNames : public Squatting, public ::testing::WithParamInterface<Place> {};

TEST_P(SquattedNames, ServerStartsAndClientsLogInAndStream) {
  std::string dir;
  if (GetParam().runtimeDir) {
    setenv("XDG_RUNTIME_DIR", tmp_.c_str(), 1);
    dir = tmp_ + "/qiv/" + ns_ + "/";
  } else {
    unsetenv("XDG_RUNTIME_DIR");
    dir = "/dev/shm/qiv-" + std::to_string(geteuid()) + "/" + ns_ + "/";
  }
  std::vector<std::string> names = serverNames();
  for (uint32_t pid : nextPids(kNextPids))
    for (const std::string& n : namesOf(pid)) names.push_back(n);
  takeNames(names);
  ASSERT_GT(taken_.size(), static_cast<size_t>(kNextPids) * 4 * 5);

  Program server;
  startWithNamesTaken(&server, {siblingProgram("qivserverd")});
  std::string line;
  ASSERT_TRUE(server.readLine(&line));
  ASSERT_NE(line.find("ready"), std::string::npos) << line;
  struct stat st;
  ASSERT_EQ(lstat((dir + kLoginReqName).c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_uid, geteuid());

  std::vector<std::string> lines;
  ASSERT_EQ(ctl({"--json", "cards"}, &lines), 0) << joined(lines);
  ASSERT_EQ(lines.size(), 4u) << joined(lines);
  EXPECT_NE(lines[0].find("\"card\":0,"), std::string::npos) << lines[0];

  lines.clear();
  ASSERT_EQ(ctl({"--json", "dump", "0", "0", "1", "--count", "20"}, &lines), 0) << joined(lines);
  int records = 0;
  for (const std::string& l : lines) records += l.find("\"seq\":") != std::string::npos;
  EXPECT_EQ(records, 20) << joined(lines);

  lines.clear();
  EXPECT_EQ(ctl({"status"}, &lines), 0) << joined(lines);

  server.signal(SIGINT);
  lines.clear();
  EXPECT_EQ(server.finish(&lines), 0) << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(Places, SquattedNames,
                         ::testing::Values(Place{"Fallback", false}, Place{"RuntimeDir", true}),
                         [](const ::testing::TestParamInfo<Place>& i) { return i.param.what; });

// An account with no entry in the user database that runs nothing else, so
// the test may take its fallback directory without disturbing anyone.
Account unusedAccount() {
  for (uid_t uid = 61000 + static_cast<uid_t>(getpid()) % 3000;; ++uid) {
    if (getpwuid(uid) == nullptr && getgrgid(uid) == nullptr) return Account{uid, uid};
  }
}

struct Taking {
  const char* what;
  const char* fault;  // what the message says is wrong
};

class TakenDirectory : public Squatting, public ::testing::WithParamInterface<Taking> {};

TEST_P(TakenDirectory, StopsEveryProgramWithWhatToDo) {
  unsetenv("XDG_RUNTIME_DIR");
  Account user = unusedAccount();
  std::string dir = "/dev/shm/qiv-" + std::to_string(user.uid);
  bool link = std::strcmp(GetParam().what, "Link") == 0;
  std::string target = tmp_;
  ASSERT_TRUE(runAs(nobody_, [&] {
    return link ? symlink(target.c_str(), dir.c_str()) == 0 : mkdir(dir.c_str(), 0700) == 0;
  }));
  taken_.push_back(dir);
  std::string server = siblingProgram("qivserverd");
  if (!runAs(user, [&] { return access(server.c_str(), X_OK) == 0; }))
    GTEST_SKIP() << "uid " << user.uid << " can't run " << server << " (a build folder closed to others)";

  for (std::vector<std::string> argv :
       {std::vector<std::string>{siblingProgram("qivserverd")},
        {siblingProgram("qivctl"), "cards"},
        {siblingProgram("qivctl"), "status"},
        {siblingProgram("qivctl"), "dump", "0"}}) {
    Program p;
    ASSERT_TRUE(p.start(argv, &user));
    p.resume();
    std::vector<std::string> lines;
    EXPECT_EQ(p.finish(&lines), 1) << argv[0] << "\n" << joined(lines);
    std::string out = joined(lines);
    for (std::string want : {dir + " can't be used safely", std::string(GetParam().fault),
                             std::string("nobody (uid ") + std::to_string(nobody_.uid) + ")",
                             "rm -rf " + dir, std::string("XDG_RUNTIME_DIR")})
      EXPECT_NE(out.find(want), std::string::npos) << argv.back() << " should say " << want << ":\n" << out;
  }
  // Nothing was made in the other account's directory.
  if (!link) {
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir, ec)) << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TakenDirectory,
                         ::testing::Values(Taking{"Directory", "it belongs to nobody"},
                                           Taking{"Link", "it is a symbolic link owned by nobody"}),
                         [](const ::testing::TestParamInfo<Taking>& i) { return i.param.what; });

}  // namespace
}  // namespace qiv
