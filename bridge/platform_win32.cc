// The bridge's platform seam on Windows (platform.h): the machine's DNS host
// name, the stop signals (Ctrl-C and Ctrl-Break through port/, and the
// console's close, logoff and shutdown, which end the process as soon as
// their handler returns, so the handler holds them until the bridge has let
// go of everything and ends), private files by their access list, and the
// session workers.
//
// Invariants:
// - A private file is a file (not a folder) owned by this process's user
//   whose access list lets nobody else at its content: only the owner, the
//   operating system (SYSTEM) and the administrators, who can take any file
//   anyway (as root can on Linux), may be granted more than its attributes.
//   A file without an access list (anyone may do anything) is not private.
// - A worker's pipe ends are inherited by that worker alone: they are
//   inheritable only while it is created, under one lock, and named in its
//   list of handles to inherit; the bridge's own ends never are. So a
//   worker sees the end of its input as soon as the bridge closes it (or
//   dies), whatever other workers run.
// - Workers have no console at all (DETACHED_PROCESS): Ctrl-C and the
//   console's close reach the bridge alone, which ends its workers; and no
//   console host is made for them, which would be one more process holding
//   the pipes that a worker alone may hold.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/platform.h"
#include "cli/command_line.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

std::atomic<bool> g_stop{false};
void onStop(int) { g_stop.store(true); }

// The console's close, the user's logoff and the machine's shutdown: the
// process ends when this returns (or Windows' time limit passes), so it
// returns never; the bridge ends the process when it has stopped.
BOOL WINAPI onConsoleEnd(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  g_stop.store(true);
  for (;;) Sleep(INFINITE);
}

// `codePage`: CP_UTF8 for what port/ gives (the program's folder), CP_ACP
// for paths from the command line, which the DDS library opens with the C
// runtime, in the system's code page.
std::wstring widen(const std::string& s, UINT codePage) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

// The user this process runs as (a copy of its SID), or empty.
std::vector<unsigned char> processUser() {
  std::vector<unsigned char> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n > 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    out.resize(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  }
  CloseHandle(token);
  return out;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Rights that say nothing of a file's content: its attributes and access list
// may be read, and it may be waited on.
constexpr ACCESS_MASK kHarmless = SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_EA;

bool readAll(HANDLE h, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    DWORD got = 0;
    const DWORD ask = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    if (!ReadFile(h, p, ask, &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool writeAll(HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD put = 0;
    const DWORD ask = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    if (!WriteFile(h, p, ask, &put, nullptr) || put == 0) return false;
    p += put;
    n -= put;
  }
  return true;
}

void closeIf(void** h) {
  if (*h != nullptr) CloseHandle(*h);
  *h = nullptr;
}

// Workers are made one at a time: a handle made inheritable for one is
// never inherited by another made at the same moment.
std::mutex g_spawnLock;

}  // namespace

std::string machineName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return narrow(name);
}

void catchStopSignals() {
  port::catchStopSignals(onStop);
  SetConsoleCtrlHandler(onConsoleEnd, TRUE);
}

bool stopRequested() { return g_stop.load(); }

bool securityIsPrivate(const void* descriptor, const void* user, std::string* why) {
  auto* sd = const_cast<void*>(descriptor);
  auto* me = const_cast<void*>(user);
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    *why = "'s access list cannot be read";
    return false;
  }
  if (me == nullptr || owner == nullptr || !EqualSid(owner, me)) {
    *why = " belongs to another user";
    return false;
  }
  if (!present || dacl == nullptr) {
    *why = " has no access list: anyone may read it";
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      *why = "'s access list cannot be read";
      return false;
    }
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for the files made in it, not for it
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      *why = " has an access list entry of a kind this program does not judge";
      return false;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & ~kHarmless) == 0) continue;
    if (EqualSid(who, me) || isWellKnown(who, WinLocalSystemSid) || isWellKnown(who, WinBuiltinAdministratorsSid) ||
        isWellKnown(who, WinCreatorOwnerRightsSid))
      continue;
    *why = " may be read by others than its owner";
    return false;
  }
  return true;
}

bool fileIsPrivate(const char* path, std::string* why) {
  const std::wstring wpath = widen(path, CP_ACP);
  const DWORD attributes = GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *why = std::string(path) + " cannot be read";
    return false;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    *why = std::string(path) + " is not a regular file";
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    *why = std::string(path) + "'s access list cannot be read";
    return false;
  }
  std::vector<unsigned char> user = processUser();
  std::string wrong;
  const bool ok = securityIsPrivate(sd, user.empty() ? nullptr : user.data(), &wrong);
  LocalFree(sd);
  if (ok) return true;
  *why = std::string(path) + wrong;
  if (wrong.find("by others") != std::string::npos)
    *why += " (icacls \"" + std::string(path) + "\" /inheritance:r /grant:r \"%USERNAME%:F\")";
  return false;
}

bool fileExists(const char* path) {
  const std::wstring wpath = widen(path, CP_ACP);
  const DWORD attributes = GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return false;
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

WorkerProcess::~WorkerProcess() { finish(2000); }

bool WorkerProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string name = argv[0];
  const size_t dot = name.find_last_of(".\\/");
  if (dot == std::string::npos || name[dot] != '.') name += ".exe";
  std::string text = cli::quotedArgument(name);
  for (size_t i = 1; i < argv.size(); ++i) text += " " + cli::quotedArgument(argv[i]);
  const std::wstring program = widen(name, CP_UTF8);
  std::wstring line = widen(text, CP_UTF8);

  HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr, childErr = nullptr;
  if (!CreatePipe(&childIn, &toChild, nullptr, 0)) return false;
  if (!CreatePipe(&fromChild, &childOut, nullptr, 0)) {
    CloseHandle(childIn);
    CloseHandle(toChild);
    return false;
  }
  // The worker's errors go where the bridge's go.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &childErr, 0, FALSE, DUPLICATE_SAME_ACCESS))
    childErr = nullptr;

  HANDLE inherit[3] = {childIn, childOut, childErr};
  const DWORD inheritCount = childErr != nullptr ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool ok = size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                      inheritCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  if (ok) {
    std::lock_guard<std::mutex> l(g_spawnLock);
    for (DWORD i = 0; i < inheritCount; ++i) SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si.StartupInfo, &pi) != FALSE;
    // Closed right below; never inherited by anything made later.
    for (DWORD i = 0; i < inheritCount; ++i) SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, 0);
  }
  if (size > 0 && !attributes.empty()) DeleteProcThreadAttributeList(list);
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (childErr != nullptr) CloseHandle(childErr);
  if (!ok) {
    CloseHandle(toChild);
    CloseHandle(fromChild);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
  in_ = toChild;
  out_ = fromChild;
  return true;
}

bool WorkerProcess::write(const void* data, size_t n) { return in_ != nullptr && writeAll(in_, data, n); }

bool WorkerProcess::read(void* data, size_t n) { return out_ != nullptr && readAll(out_, data, n); }

void WorkerProcess::finish(int ms) {
  closeIf(&in_);
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, ms < 0 ? 0 : static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    closeIf(&process_);
  }
  pid_ = -1;
  closeIf(&out_);
}

void killProcess(int pid) {
  if (pid <= 0) return;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

bool readInput(void* data, size_t n) { return readAll(GetStdHandle(STD_INPUT_HANDLE), data, n); }
bool writeOutput(const void* data, size_t n) { return writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data, n); }

void ignoreStopSignals() { port::ignoreStopSignals(); }

}  // namespace qiv::bridge
