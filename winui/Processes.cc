/*
 * Gathers what a client row shows about a process: program path, window title and small icon.
 * LoadPsapi fills two function pointers that LookUpClient tests before use, so without them a
 * look-up still reports whether the process opened. The window search passes its result through a
 * file-level variable, which ties it to one thread.
 */
#include "winui/Processes.h"

#include <shellapi.h>

#include <string>

namespace qiv::winui {

EnumProcessModulesFn pEnumProcessModules = nullptr;
GetModuleFileNameExAFn pGetModuleFileNameExA = nullptr;

namespace {

constexpr DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x0410
constexpr DWORD kPathBuffer = 260;

// The window search: the first window of the process in the parameter.
HWND foundWindow = nullptr;

BOOL CALLBACK findWindow(HWND hwnd, LPARAM pid) {
  if (foundWindow) return FALSE;
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner == static_cast<DWORD>(pid)) {
    foundWindow = hwnd;
    return FALSE;
  }
  return TRUE;
}

// Length -1 makes the count include the terminating null, so "abc" gives n = 4 and the resize cuts
// the text back to 3. A failed conversion gives an empty string.
std::string utf8FromAnsi(const char* text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::string();
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<wchar_t*>(wide.data()), n);
  wide.resize(static_cast<size_t>(n - 1));
  return frontend::toUtf8(wide);
}

}  // namespace

HMODULE LoadPsapi() {
  HMODULE module = LoadLibraryA("psapi.dll");
  if (module) {
    pEnumProcessModules =
        reinterpret_cast<EnumProcessModulesFn>(reinterpret_cast<void*>(GetProcAddress(module, "EnumProcessModules")));
    pGetModuleFileNameExA = reinterpret_cast<GetModuleFileNameExAFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetModuleFileNameExA")));
  }
  return module;
}

void ReleasePsapi(HMODULE module) {
  // Cleared before the module goes, so a later LookUpClient skips the calls instead of jumping
  // into unloaded code.
  pEnumProcessModules = nullptr;
  pGetModuleFileNameExA = nullptr;
  if (module) FreeLibrary(module);
}

HWND FirstWindowOf(uint32_t pid) {
  // Without this reset, findWindow would stop at once and the previous process's window would be
  // returned.
  foundWindow = nullptr;
  EnumWindows(findWindow, static_cast<LPARAM>(pid));
  return foundWindow;
}

frontend::RowFacts LookUpClient(uint32_t pid, uint16_t card, HICON* smallIcon) {
  frontend::RowFacts facts;
  facts.card = card;
  *smallIcon = nullptr;
  HANDLE process = OpenProcess(kQueryAndRead, FALSE, pid);
  if (!process) return facts;
  facts.processOpened = true;

  HMODULE first = nullptr;
  DWORD needed = 0;
  char path[kPathBuffer] = {};
  // The size passed has room for one handle, so only the first module is fetched.
  if (pEnumProcessModules && pGetModuleFileNameExA &&
      pEnumProcessModules(process, &first, sizeof first, &needed) &&
      pGetModuleFileNameExA(process, first, path, kPathBuffer) > 0) {
    path[kPathBuffer - 1] = '\0';
    facts.programKnown = true;
    facts.programPath = utf8FromAnsi(path);
    if (HWND window = FirstWindowOf(pid)) {
      facts.windowFound = true;
      wchar_t title[kPathBuffer] = {};
      GetWindowTextW(window, title, kPathBuffer);
      const std::u16string t(reinterpret_cast<const char16_t*>(title));
      facts.windowTitle = frontend::toUtf8(t);
    }
    HICON icon = nullptr;
    // Takes the ANSI path, not the UTF-8 copy in facts.
    if (ExtractIconExA(path, 0, nullptr, &icon, 1) > 0 && icon) *smallIcon = icon;
  }
  CloseHandle(process);
  return facts;
}

}  // namespace qiv::winui
