// The Windows programs end to end: qivserverd.exe serving the simulated cards
// of DORUDI.DLL, qivctl.exe asking it, and the independent C client reading a
// stream. One server for the whole suite, in this process's own namespace.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string binDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// A program with its standard output (and error) on a pipe we read.
class Child {
 public:
  ~Child() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    if (out_ != nullptr) CloseHandle(out_);
  }
  bool start(const std::string& commandLine, DWORD creationFlags = 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&out_, &write, &sa, 0)) return false;
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write;
    si.hStdError = write;
    PROCESS_INFORMATION pi{};
    // "<dir>\program.exe" args: the program is the first word of commandLine.
    size_t space = commandLine.find(' ');
    std::string line = "\"" + binDir() + commandLine.substr(0, space) + "\"" +
                       (space == std::string::npos ? "" : commandLine.substr(space));
    // The line is UTF-8 (names outside the code page go whole).
    std::wstring wline = widen(line);
    BOOL ok = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr, &si, &pi);
    CloseHandle(write);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
  }
  // Reads until the output holds a whole line with `text` or the pipe ends;
  // true when found.
  bool waitForLine(const std::string& text, int timeoutMs = 30000) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    auto found = [&] {
      size_t at = output_.find(text);
      return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    };
    while (!found()) {
      if (GetTickCount64() > deadline) return false;
      DWORD avail = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) return false;  // ended
      if (avail == 0) {
        if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0 && !drain()) return false;
        continue;
      }
      if (!drain()) return false;
    }
    return true;
  }
  // Waits for the end; the exit code, or -1 on time-out. Reads all output.
  int wait(int timeoutMs = 30000) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (WaitForSingleObject(process_, 20) != WAIT_OBJECT_0) {
      drain();
      if (GetTickCount64() > deadline) return -1;
    }
    while (drain()) {}
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  const std::string& output() const { return output_; }
  DWORD pid() const { return pid_; }

 private:
  bool drain() {  // reads what is there; false when nothing is left
    DWORD avail = 0, got = 0;
    char buf[4096];
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return false;
    if (!ReadFile(out_, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) return false;
    output_.append(buf, got);
    return true;
  }
  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD pid_ = 0;
  std::string output_;
};

// Runs a program to its end; its exit code and output.
int run(const std::string& commandLine, std::string* output) {
  Child c;
  if (!c.start(commandLine)) return -2;
  int code = c.wait();
  *output = c.output();
  return code;
}

class Programs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Records at a pace the example client reads without losing any under wine.
    std::string config = binDir() + "programs_test_devsim.cfg";
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("rate all 200\n", f);
    std::fclose(f);
    SetEnvironmentVariableA("QIV_DEVSIM_CONFIG", config.c_str());
    server_ = new Child;
    ASSERT_TRUE(server_->start("qivserverd.exe"));
    ASSERT_TRUE(server_->waitForLine(" ready: pid ")) << server_->output();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Child* server_;
};
Child* Programs::server_ = nullptr;

TEST_F(Programs, ServerNamesTheDeviceLibraryItBound) {
  EXPECT_NE(server_->output().find("DORUDI.DLL"), std::string::npos) << server_->output();
}

TEST_F(Programs, CtlListsTheFourSimulatedCards) {
  std::string out;
  ASSERT_EQ(run("qivctl.exe cards", &out), 0) << out;
  for (const char* card : {"card 0: model 32", "card 1: model 16", "card 2: model 8", "card 3: model 255"})
    EXPECT_NE(out.find(card), std::string::npos) << card << "\n" << out;
}

TEST_F(Programs, CtlStatusShowsTheRunningMutexHolder) {
  std::string out;
  ASSERT_EQ(run("qivctl.exe status", &out), 0) << out;
  std::string want = "server running, pid " + std::to_string(server_->pid());
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

// A folder named outside the system's code page (Polish and Japanese
// letters): qivctl.exe records into it, as its arguments reach it whole.
TEST_F(Programs, CtlRecordsIntoAFolderNamedOutsideTheCodePage) {
  const std::string folder = binDir() + "rec-\xC5\x81\xC3\xB3" "d\xC5\xBA-\xE6\x97\xA5\xE6\x9C\xAC";
  const std::wstring file = widen(folder) + L"\\x.pcapng";
  DeleteFileW(file.c_str());
  RemoveDirectoryW(widen(folder).c_str());
  ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), nullptr));
  std::string out;
  EXPECT_EQ(run("qivctl.exe record \"" + folder + "\\x.pcapng\" 0 0 1 --count 20", &out), 0) << out;
  WIN32_FILE_ATTRIBUTE_DATA a{};
  EXPECT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) << out;
  EXPECT_GT(a.nFileSizeLow, 20u * 54u) << out;  // its header, interface and 20 records of 54 bytes
  DeleteFileW(file.c_str());
  EXPECT_TRUE(RemoveDirectoryW(widen(folder).c_str()));
}

TEST_F(Programs, SecondServerRefusesToStart) {
  std::string out;
  EXPECT_EQ(run("qivserverd.exe", &out), 1);
  EXPECT_NE(out.find("another server is running"), std::string::npos) << out;
}

TEST_F(Programs, IndependentClientReadsOneHundredRecordsInOrder) {
  std::string out;
  ASSERT_EQ(run("qiv_read100.exe", &out), 0) << out;
  EXPECT_NE(out.find("read 100 records in order"), std::string::npos) << out;
  // Its session ended and released the card. The server releases after it
  // has answered the end, so the status may show the card for a moment.
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    if (i > 0) Sleep(100);
    ASSERT_EQ(run("qivctl.exe status", &out), 0) << out;
    released = out.find("open cards: 0") != std::string::npos;
  }
  EXPECT_TRUE(released) << out;
}

// A server of its own namespace, in a process group of its own, stopped with
// Ctrl-Break: the clean stop ends its sessions and threads and exits with 0.
TEST_F(Programs, CtrlBreakStopsAServerCleanly) {
  char old[256] = "";
  GetEnvironmentVariableA("QIV_NAMESPACE", old, sizeof old);
  std::string mine = std::string(old) + "stop";
  SetEnvironmentVariableA("QIV_NAMESPACE", mine.c_str());
  if (GetConsoleWindow() == nullptr) AllocConsole();  // Ctrl-Break travels through a console the server shares
  Child server;
  bool started = server.start("qivserverd.exe", CREATE_NEW_PROCESS_GROUP);
  std::string out;
  int ctl = started && server.waitForLine(" ready: pid ") ? run("qivctl.exe status", &out) : -3;
  SetEnvironmentVariableA("QIV_NAMESPACE", old[0] != '\0' ? old : nullptr);
  ASSERT_EQ(ctl, 0) << server.output() << out;
  // wine gives the test no console to send through (ERROR_INVALID_ACCESS).
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, server.pid()))
    GTEST_SKIP() << "Ctrl-Break can't be sent here (error " << GetLastError() << ")";
  EXPECT_EQ(server.wait(), 0) << server.output();
  EXPECT_NE(server.output().find("qivserverd stopped"), std::string::npos) << server.output();
}

// Sets QIV_NAMESPACE to the suite's namespace plus a suffix while it lives,
// so the programs started meanwhile meet a server of their own.
class OwnNamespace {
 public:
  explicit OwnNamespace(const char* suffix) {
    GetEnvironmentVariableA("QIV_NAMESPACE", old_, sizeof old_);
    SetEnvironmentVariableA("QIV_NAMESPACE", (std::string(old_) + suffix).c_str());
  }
  ~OwnNamespace() { SetEnvironmentVariableA("QIV_NAMESPACE", old_[0] != '\0' ? old_ : nullptr); }

 private:
  char old_[256] = "";
};

// Another program's stop request (qivctl stop, as the installer sends it):
// refused while a client holds a card open, and the server goes on; taken
// once the card is closed, and the server ends with exit code 0.
TEST_F(Programs, StopRequestIsRefusedWhileACardIsHeldAndTakenAfter) {
  OwnNamespace ns("ask");
  Child server;
  ASSERT_TRUE(server.start("qivserverd.exe"));
  ASSERT_TRUE(server.waitForLine(" ready: pid ")) << server.output();
  const std::string release = binDir() + "stop_release." + std::to_string(GetCurrentProcessId());
  DeleteFileA(release.c_str());
  Child holder;
  ASSERT_TRUE(holder.start("card_holder.exe 0 \"" + release + "\""));
  ASSERT_TRUE(holder.waitForLine("holding ")) << holder.output();
  ASSERT_NE(holder.output().find("holding 1"), std::string::npos) << holder.output();

  std::string out;
  EXPECT_EQ(run("qivctl.exe stop", &out), 3) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_NE(out.find("card-open records: 1"), std::string::npos) << out;
  EXPECT_EQ(run("qivctl.exe status", &out), 0) << out;  // still serving
  EXPECT_TRUE(server.waitForLine("refused: 1 card-open record held")) << server.output();

  FILE* f = std::fopen(release.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(holder.wait(), 0) << holder.output();
  DeleteFileA(release.c_str());
  EXPECT_NE(holder.output().find("released 1"), std::string::npos) << holder.output();

  EXPECT_EQ(run("qivctl.exe stop", &out), 0) << out;
  EXPECT_NE(out.find("server stopped (pid " + std::to_string(server.pid()) + ")"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.output();
  EXPECT_NE(server.output().find("qivserverd stopped"), std::string::npos) << server.output();
  EXPECT_EQ(run("qivctl.exe stop", &out), 0) << out;
  EXPECT_NE(out.find("no server running"), std::string::npos) << out;
}

// A server that was killed leaves its running mutex alive for as long as a
// process that looked at it (a client waiting for a server to come back,
// qivctl) still has it open. The next server starts all the same.
TEST_F(Programs, AServerStartsWhileAKilledServersMutexIsStillOpen) {
  OwnNamespace ns("crash");
  char mine[256] = "";
  GetEnvironmentVariableA("QIV_NAMESPACE", mine, sizeof mine);
  auto first = std::make_unique<Child>();
  ASSERT_TRUE(first->start("qivserverd.exe"));
  ASSERT_TRUE(first->waitForLine(" ready: pid ")) << first->output();
  const std::string ours(mine);
  const std::wstring name = L"qiv." + std::wstring(ours.begin(), ours.end()) + L".DADEZOZEV_MUTEX_SERVERISRUNNING";
  HANDLE lookedAt = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(lookedAt, nullptr);
  first.reset();  // killed
  Child second;
  ASSERT_TRUE(second.start("qivserverd.exe"));
  const bool ready = second.waitForLine(" ready: pid ");
  std::string out;
  const int ctl = ready ? run("qivctl.exe status", &out) : -3;
  CloseHandle(lookedAt);
  ASSERT_TRUE(ready) << second.output();
  EXPECT_EQ(ctl, 0) << out;
  EXPECT_NE(out.find("server running, pid " + std::to_string(second.pid())), std::string::npos) << out;
}

// The entry points by ordinal only, and one name: the simulated library's
// replay request, at an ordinal outside the device's.
TEST_F(Programs, DeviceLibraryExportsItsOrdinalsAndOnlyItsReplayRequestByName) {
  HMODULE lib = LoadLibraryA((binDir() + "DORUDI.DLL").c_str());
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, MAKEINTRESOURCEA(9)), nullptr);
  EXPECT_NE(GetProcAddress(lib, MAKEINTRESOURCEA(299)), nullptr);
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(13)), nullptr);  // not one the server calls
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(300)), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "DORUDI_9"), nullptr);
  EXPECT_NE(GetProcAddress(lib, "qiv_devsim_replay"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "qiv_devsim_replay"), GetProcAddress(lib, MAKEINTRESOURCEA(1000)));
  FreeLibrary(lib);
}

}  // namespace
