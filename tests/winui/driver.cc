// winui_driver: looks at and pokes the running qivserver.exe from another
// process, for the end to end test (run under the same wine). Every wait
// polls with a time limit; nothing sleeps and hopes.
//
//   winui_driver state                  prints the panel's state, one "key value" a line
//   winui_driver wait KEY VALUE MS      until the state has the line "KEY VALUE"
//   winui_driver watch-popup MS         the first pop-up: "popup shown", "popup fading", "popup gone"
//   winui_driver try-stop               the stop button's command; "refused" when no question came
//   winui_driver stop yes|no MS         the stop button's command, then that answer to the question
//   winui_driver tab N                  makes tab N of the panel current
//   winui_driver close-window TITLE     asks the top-level window TITLE to close
//
// Exit code 0 on success, 1 on a failed check or a timeout, 2 on usage.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winui/ControlIds.h"

namespace {

using namespace qiv::winui;

HWND panel() { return FindWindowW(kMainClass, nullptr); }

DWORD pidOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

// A control of the panel by its identifier, wherever it sits among the
// panel's descendants.
struct ControlSearch {
  int id;
  HWND found;
};
BOOL CALLBACK matchControl(HWND hwnd, LPARAM p) {
  auto* s = reinterpret_cast<ControlSearch*>(p);
  if (GetDlgCtrlID(hwnd) != s->id) return TRUE;
  s->found = hwnd;
  return FALSE;
}
HWND control(HWND root, int id) {
  ControlSearch search{id, nullptr};
  if (root) EnumChildWindows(root, matchControl, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string utf8(const wchar_t* text) {
  char out[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  return n > 0 ? std::string(out) : std::string();
}

std::string textOf(HWND hwnd) {
  wchar_t buffer[512] = {};
  if (hwnd) GetWindowTextW(hwnd, buffer, 512);
  return utf8(buffer);
}

// The visible pop-ups, in the enumeration's order.
BOOL CALLBACK collectPopup(HWND hwnd, LPARAM p) {
  wchar_t cls[64];
  if (GetClassNameW(hwnd, cls, 64) && wcscmp(cls, L"TFormNotify") == 0 && IsWindowVisible(hwnd))
    reinterpret_cast<std::vector<HWND>*>(p)->push_back(hwnd);
  return TRUE;
}
std::vector<HWND> popups() {
  std::vector<HWND> found;
  EnumWindows(collectPopup, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The list view's rows, read through memory in the panel's process.
std::vector<std::string> rows(HWND list) {
  std::vector<std::string> out;
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  if (count <= 0) return out;
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pidOf(list));
  if (!process) return out;
  const SIZE_T textBytes = 260 * sizeof(wchar_t);
  char* remote = static_cast<char*>(
      VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + textBytes, MEM_COMMIT, PAGE_READWRITE));
  if (remote) {
    for (int row = 0; row < count; ++row) {
      std::string line;
      for (int column = 0; column < 3; ++column) {
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        item.iItem = row;
        item.iSubItem = column;
        item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
        item.cchTextMax = 260;
        WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote));
        wchar_t text[260] = {};
        ReadProcessMemory(process, remote + sizeof(LVITEMW), text, textBytes, nullptr);
        ReadProcessMemory(process, remote, &item, sizeof item, nullptr);
        text[259] = L'\0';
        if (column > 0) line += "|";
        line += utf8(text);
        if (column == 2 && item.iImage >= 0) line += "|icon";
      }
      out.push_back(line);
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return out;
}

std::vector<std::string> state() {
  std::vector<std::string> lines;
  HWND p = panel();
  if (!p) {
    lines.push_back("panel 0");
    return lines;
  }
  lines.push_back("panel 1");
  lines.push_back(std::string("visible ") + (IsWindowVisible(p) ? "1" : "0"));
  RECT r{};
  GetWindowRect(p, &r);
  RECT client{};
  GetClientRect(p, &client);
  char buf[160];
  std::snprintf(buf, sizeof buf, "client %ldx%ld", client.right, client.bottom);
  lines.push_back(buf);
  // Centred on the desktop, as the window's frame is.
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::snprintf(buf, sizeof buf, "centred %d", r.left == (sw - w) / 2 && r.top == (sh - h) / 2 ? 1 : 0);
  lines.push_back(buf);
  std::snprintf(buf, sizeof buf, "rect %ld %ld %d %d", r.left, r.top, w, h);
  lines.push_back(buf);
  POINT origin{0, 0};
  ClientToScreen(p, &origin);
  std::snprintf(buf, sizeof buf, "clientrect %ld %ld %ld %ld", origin.x, origin.y, client.right, client.bottom);
  lines.push_back(buf);
  lines.push_back("title " + textOf(p));
  HWND stop = control(p, kIdBtStop);
  lines.push_back(std::string("stop ") + (stop && IsWindowEnabled(stop) ? "1" : "0"));
  lines.push_back("clients " + textOf(control(p, kIdInfoNbClients)));
  lines.push_back("cards " + textOf(control(p, kIdInfosNbCardsOpened)));
  const std::vector<std::string> listed = rows(control(p, kIdLstApp));
  lines.push_back("rowcount " + std::to_string(listed.size()));
  for (const std::string& row : listed) lines.push_back("row " + row);
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(p, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer))
    lines.push_back(std::string("endsession ") + (answer ? "1" : "0"));
  const std::vector<HWND> open = popups();
  lines.push_back("popups " + std::to_string(open.size()));
  for (HWND popup : open) {
    RECT pr{};
    GetWindowRect(popup, &pr);
    std::snprintf(buf, sizeof buf, "popuprect %ld %ld %ld %ld", pr.left, pr.top, pr.right - pr.left,
                  pr.bottom - pr.top);
    lines.push_back(buf);
  }
  return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines)
    if (l == want) return true;
  return false;
}

void print(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
}

// The stop question: a dialog box of the panel's process.
struct BoxSearch {
  DWORD pid;
  HWND found;
};
BOOL CALLBACK matchBox(HWND hwnd, LPARAM p) {
  auto* s = reinterpret_cast<BoxSearch*>(p);
  wchar_t cls[16];
  if (GetClassNameW(hwnd, cls, 16) && wcscmp(cls, L"#32770") == 0 && pidOf(hwnd) == s->pid &&
      IsWindowVisible(hwnd)) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}
HWND questionBox(DWORD pid) {
  BoxSearch search{pid, nullptr};
  EnumWindows(matchBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int usage() {
  std::fprintf(stderr, "usage: winui_driver state | wait KEY VALUE MS | watch-popup MS | try-stop |"
                       " stop yes|no MS | tab N | close-window TITLE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  _setmode(_fileno(stdout), _O_BINARY);  // plain line feeds for the shell
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "state") {
    print(state());
    return 0;
  }
  if (cmd == "wait" && argc == 5) {
    const std::string want = std::string(argv[2]) + " " + argv[3];
    const DWORD limit = static_cast<DWORD>(std::atoi(argv[4]));
    const DWORD start = GetTickCount();
    std::vector<std::string> lines;
    do {
      lines = state();
      if (hasLine(lines, want)) return 0;
      Sleep(50);
    } while (GetTickCount() - start < limit);
    std::printf("timed out waiting for \"%s\"; last state:\n", want.c_str());
    print(lines);
    return 1;
  }
  if (cmd == "watch-popup" && argc == 3) {
    // The first pop-up from its showing to its release: it must go through
    // falling alpha values before it disappears.
    const DWORD limit = static_cast<DWORD>(std::atoi(argv[2]));
    const DWORD start = GetTickCount();
    HWND popup = nullptr;
    while (!popup && GetTickCount() - start < limit) {
      std::vector<HWND> open = popups();
      if (!open.empty()) popup = open.front();
      else Sleep(5);
    }
    if (!popup) {
      std::printf("no pop-up\n");
      return 1;
    }
    RECT r{};
    GetWindowRect(popup, &r);
    std::printf("popup shown %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    BYTE alpha = 0, lowest = 255;
    DWORD flags = 0;
    int steps = 0;
    BYTE last = 0;
    const DWORD shown = GetTickCount();
    while (IsWindow(popup) && IsWindowVisible(popup) && GetTickCount() - start < limit) {
      if (GetLayeredWindowAttributes(popup, nullptr, &alpha, &flags) && (flags & LWA_ALPHA)) {
        if (alpha != last) {
          if (last != 0 && alpha < last) ++steps;
          last = alpha;
        }
        if (alpha < lowest) lowest = alpha;
      }
      Sleep(2);
    }
    if (IsWindow(popup) && IsWindowVisible(popup)) {
      std::printf("the pop-up did not go\n");
      return 1;
    }
    std::printf("popup gone after %lu ms, %d fade steps seen, lowest alpha %d\n",
                static_cast<unsigned long>(GetTickCount() - shown), steps, lowest);
    return steps >= 3 && lowest < 200 ? 0 : 1;
  }
  if (cmd == "try-stop") {
    // Synchronous: a question box would keep the handler busy until answered.
    HWND p = panel();
    DWORD_PTR ignored = 0;
    if (!p || !SendMessageTimeoutW(p, WM_COMMAND, MAKEWPARAM(kIdBtStop, BN_CLICKED), 0, SMTO_NORMAL,
                                   10000, &ignored)) {
      std::printf("the stop asked a question\n");
      return 1;
    }
    if (questionBox(pidOf(p))) {
      std::printf("the stop asked a question\n");
      return 1;
    }
    std::printf("refused\n");
    return 0;
  }
  if (cmd == "stop" && argc == 4) {
    HWND p = panel();
    if (!p) return 1;
    const DWORD pid = pidOf(p);
    PostMessageW(p, WM_COMMAND, MAKEWPARAM(kIdBtStop, BN_CLICKED), 0);
    const DWORD limit = static_cast<DWORD>(std::atoi(argv[3]));
    const DWORD start = GetTickCount();
    HWND box = nullptr;
    while (!(box = questionBox(pid)) && GetTickCount() - start < limit) Sleep(20);
    if (!box) {
      std::printf("no question\n");
      return 1;
    }
    std::printf("question \"%s\"\n", textOf(box).c_str());
    const int answer = std::strcmp(argv[2], "yes") == 0 ? IDYES : IDNO;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, answer)));
    while (IsWindow(box) && GetTickCount() - start < limit) Sleep(20);
    return IsWindow(box) ? 1 : 0;
  }
  if (cmd == "tab" && argc == 3) {
    HWND tabs = control(panel(), kIdOnglets);
    if (!tabs) return 1;
    SendMessageW(tabs, TCM_SETCURFOCUS, static_cast<WPARAM>(std::atoi(argv[2])), 0);
    return 0;
  }
  if (cmd == "close-window" && argc == 3) {
    HWND w = FindWindowA(nullptr, argv[2]);
    if (!w) return 1;
    PostMessageW(w, WM_CLOSE, 0, 0);
    return 0;
  }
  return usage();
}
