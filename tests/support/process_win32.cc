// Child processes for multi-process tests on Windows: CreateProcess with a
// pipe on the child's standard output. kill(SIGINT) sends Ctrl-Break to the
// child's own process group (the console control handler's stop request);
// every other signal ends the child with TerminateProcess.
#include "tests/support/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/port.h"

namespace qiv::test {
namespace {

// One argument quoted for the command line (the C runtime's parsing rules).
std::string quoted(const std::string& a) {
  // An empty argument must be quoted too, or it would vanish from the command line and shift those
  // after it.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so the run is held back until the next
    // character is known. One backslash before a quote becomes 1 * 2 + 1 = 3, while one before a
    // letter stays one.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a trailing run is doubled; otherwise its last backslash would
  // escape that quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(SIGKILL);
    wait(10000);
  }
  if (out_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(out_)));
  if (process_ != nullptr) CloseHandle(process_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool withStderr) {
  if (argv.empty()) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return false;
  // The child inherits every inheritable handle, so the read end is taken out and only the write
  // end reaches it.
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + quoted(a);
  std::string program = argv[0];
  // CreateProcess adds no extension to an explicit program name: "qivctl" is started as
  // "qivctl.exe", while the child's argv[0] stays "qivctl".
  if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) program += ".exe";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = withStderr ? write : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // The new process group takes the child's pid as its id, which kill() needs to send Ctrl-Break
  // to the child and not to the test.
  BOOL ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                           nullptr, nullptr, &si, &pi);
  // While this copy of the write end stayed open, the pipe would not break when the child ends,
  // and readLine() would see a time-out instead of the end.
  CloseHandle(write);
  if (!ok) {
    CloseHandle(read);
    pid_ = -1;
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  out_ = static_cast<int>(reinterpret_cast<intptr_t>(read));
  return true;
}

bool ChildProcess::readLine(std::string* line, int timeoutMs) {
  HANDLE out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(out_));
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    DWORD avail = 0;
    // This fails only once the pipe is broken and drained, so output written just before the
    // child's exit is still read.
    if (!PeekNamedPipe(out, nullptr, 0, nullptr, &avail, nullptr)) return false;  // ended
    if (avail == 0) {
      // Anonymous pipes have no waitable readiness: look again shortly.
      if (port::monotonicMs() >= deadline) return false;
      Sleep(2);
      continue;
    }
    char buf[4096];
    DWORD got = 0;
    // Asking for no more than the peek reported keeps the read from blocking past the deadline.
    if (!ReadFile(out, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) return false;
    buffer_.append(buf, got);
  }
}

bool ChildProcess::waitFor(const std::string& prefix, std::string* line, int timeoutMs) {
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  std::string l;
  for (;;) {
    uint64_t now = port::monotonicMs();
    // All lines share one deadline: after 4000 of 10000 ms the next read gets 6000. Testing now
    // first keeps the unsigned difference from wrapping.
    if (now >= deadline || !readLine(&l, static_cast<int>(deadline - now))) return false;
    if (l.compare(0, prefix.size(), prefix) == 0) {
      if (line) *line = l;
      return true;
    }
  }
}

void ChildProcess::kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (sig == SIGINT && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) return;
  // Also reached when Ctrl-Break could not be sent. The exit code tells the signal: SIGKILL (9)
  // gives 137.
  TerminateProcess(process_, 128 + static_cast<UINT>(sig));
}

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  DWORD code = 0;
  // A time-out leaves reaped_ false, so the caller may signal and wait again, as Playing::stop()
  // does every second.
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process_, &code))
    return -1;
  reaped_ = true;
  return static_cast<int>(code);  // the exit code, as WEXITSTATUS reads it here
}

std::string siblingProgram(const char* name) {
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  // Nothing is put between the two, so the directory has to end with its separator.
  return std::string(dir) + name;
}

void useOwnObjectNamespace() {
  char ns[64];
  std::snprintf(ns, sizeof ns, "t%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  setenv("QIV_NAMESPACE", ns, 1);
}

}  // namespace qiv::test

// The C runtime's copy of the environment and the process's own, which
// CreateProcess hands to the children.
int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return SetEnvironmentVariableA(name, value) && _putenv_s(name, value) == 0 ? 0 : -1;
}

int unsetenv(const char* name) {
  // A null value removes the variable from the process's environment, an empty one from the C
  // runtime's copy.
  return SetEnvironmentVariableA(name, nullptr) && _putenv_s(name, "") == 0 ? 0 : -1;
}
