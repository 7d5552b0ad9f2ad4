// The bridge's platform seam on Windows: which files are private to their
// owner (the access lists a key file may have), and session workers that see
// the end of their output when they die, however many were started at once.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/platform.h"
#include "tests/support/process.h"

namespace qiv::bridge {
namespace {

std::string tempFolder() {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  char name[MAX_PATH];
  std::snprintf(name, sizeof name, "%sqivbridge-acl-%lu", dir, static_cast<unsigned long>(GetCurrentProcessId()));
  CreateDirectoryA(name, nullptr);
  return name;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[512];
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string s = text;
  LocalFree(text);
  return s;
}

// The judgement of a file's security descriptor, written in SDDL.
bool judged(const std::string& sddl, const std::string& user, std::string* why) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID me = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      << sddl;
  EXPECT_TRUE(ConvertStringSidToSidA(user.c_str(), &me)) << user;
  const bool ok = securityIsPrivate(sd, me, why);
  LocalFree(sd);
  LocalFree(me);
  return ok;
}

TEST(BridgePlatformWin32, APrivateFileGrantsItsContentToItsOwnerAlone) {
  const std::string me = currentUserSid();
  const std::string owner = "O:" + me;
  // Rights in SDDL: FA all, FR read, FW write, GR generic read; 0x120000 is
  // read control and synchronize, which say nothing of the content. "P": not
  // inherited from the folder; OICIIO: for the files made in a folder only.
  struct Case {
    const char* name;
    std::string sddl;
    bool isPrivate;
    const char* says;  // part of the reason, when not private
  } cases[] = {
      {"the owner alone", owner + "D:P(A;;FA;;;" + me + ")", true, nullptr},
      {"the owner, the system and the administrators",
       owner + "D:P(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FA;;;BA)", true, nullptr},
      {"others may only see its access list", owner + "D:P(A;;FA;;;" + me + ")(A;;0x120000;;;WD)", true, nullptr},
      {"others are denied", owner + "D:P(A;;FA;;;" + me + ")(D;;FA;;;WD)", true, nullptr},
      {"for the files of a folder only", owner + "D:P(A;;FA;;;" + me + ")(A;OICIIO;FA;;;WD)", true, nullptr},
      {"a user profile's inherited list", owner + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + me + ")", true,
       nullptr},
      {"everyone may read it", owner + "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)", false, "may be read by others"},
      {"the users may read it", owner + "D:(A;;FA;;;" + me + ")(A;ID;GR;;;BU)", false, "may be read by others"},
      {"the authenticated users may write it", owner + "D:P(A;;FA;;;" + me + ")(A;;FW;;;AU)", false,
       "may be read by others"},
      {"no access list: anyone may do anything", owner, false, "no access list"},
      {"another owner", "O:BAD:P(A;;FA;;;" + me + ")", false, "belongs to another user"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(judged(c.sddl, me, &why), c.isPrivate) << c.name << ": " << why;
    if (!c.isPrivate) {
      EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
    }
  }
}

// Files themselves: a file made as programs make them (others may read it)
// is not private and the reason names it and the fix; folders and missing
// files are refused too. (A file of the owner alone is the bridge's key in
// the two-host test, tests/bridge/bridge_wine_netns.sh.)
TEST(BridgePlatformWin32, FilesAreJudgedByTheirOwnAccessList) {
  const std::string dir = tempFolder();
  const std::string path = dir + "\\identity_key.pem";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a key\n", f);
  std::fclose(f);
  std::string why;
  EXPECT_TRUE(fileExists(path.c_str()));
  // A new file gets its folder's inherited list: in the temporary folder
  // that lets the users read it on Windows, and everyone under wine.
  if (!fileIsPrivate(path.c_str(), &why)) {
    EXPECT_NE(why.find(path + " may be read by others than its owner (icacls"), std::string::npos) << why;
  }
  EXPECT_FALSE(fileIsPrivate(dir.c_str(), &why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  EXPECT_FALSE(fileIsPrivate((dir + "\\missing.pem").c_str(), &why));
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  EXPECT_FALSE(fileExists(dir.c_str()));
  EXPECT_FALSE(fileExists((dir + "\\missing.pem").c_str()));
  DeleteFileA(path.c_str());
  RemoveDirectoryA(dir.c_str());
}

// Workers started from many threads at once: each one's pipes are its own,
// so a worker that dies ends its output at once, whatever the others hold.
TEST(BridgePlatformWin32, AWorkerStartedBesideOthersEndsItsOutputWhenItDies) {
  const std::string program = test::siblingProgram("qivbridge-session");
  constexpr int kWorkers = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<WorkerProcess>> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<WorkerProcess>());
    std::vector<std::thread> starters;
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<int> started(kWorkers, 0);
    for (int i = 0; i < kWorkers; ++i)
      starters.emplace_back([&, i] {
        ready.wait();
        started[i] = workers[i]->start({program});
      });
    go.set_value();
    for (std::thread& t : starters) t.join();
    for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(started[i]) << "worker " << i;

    // Each in turn: killed, its output ends (a read fails) while the others run.
    for (int i = 0; i < kWorkers; ++i) {
      WorkerProcess* w = workers[i].get();
      auto ended = std::async(std::launch::async, [w] {
        char c;
        return !w->read(&c, 1);
      });
      killProcess(w->pid());
      if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "round " << round << ": the output of worker " << i << " did not end when it died";
        for (auto& other : workers) killProcess(other->pid());  // whoever holds its pipe: the read ends
        if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          // Another process holds the pipe: the blocked read cannot be undone.
          std::fprintf(stderr, "a process that is no worker holds worker %d's pipe\n", i);
          std::fflush(nullptr);
          TerminateProcess(GetCurrentProcess(), 1);
        }
        return;
      }
      EXPECT_TRUE(ended.get());
      w->finish(0);
    }
  }
}

// A worker whose input the bridge closes ends by itself (no kill needed).
TEST(BridgePlatformWin32, AWorkerEndsWhenItsInputCloses) {
  WorkerProcess w;
  ASSERT_TRUE(w.start({test::siblingProgram("qivbridge-session")}));
  const int pid = w.pid();
  ASSERT_GT(pid, 0);
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  w.finish(10000);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(h, &code);
  EXPECT_EQ(code, 0u) << "the worker was killed instead of ending";
  CloseHandle(h);
}

}  // namespace
}  // namespace qiv::bridge
