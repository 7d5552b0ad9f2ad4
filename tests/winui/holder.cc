// winui_holder: a client application with a window, for the Windows desktop
// program's end to end test. It logs in, opens a card, shows a top-level
// window with the given title, prints "holding RESULT", and when its window
// is closed closes the card, ends its session and exits.
//   winui_holder TITLE CARD
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "client/qivclient.h"

namespace {
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: winui_holder TITLE CARD\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  const uint16_t card = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0));
  qiv::client::Session session;
  if (session.login() != qiv::client::Status::Ok) {
    std::printf("error login\n");
    return 1;
  }
  session.block().setU16(524, card);
  int32_t result = 0;
  if (session.request(0, 10, &result) != qiv::client::Status::Ok) {
    std::printf("error request\n");
    return 1;
  }

  WNDCLASSA wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hIcon = LoadIconA(wc.hInstance, "HOLDERICON");
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = "WinuiHolder";
  RegisterClassA(&wc);
  HWND window = CreateWindowA("WinuiHolder", argv[1], WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 240,
                              80, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) {
    std::printf("error window\n");
    return 1;
  }
  std::printf("holding %d\n", result);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  session.block().setU16(524, card);
  session.request(0, 12, &result);
  session.end();
  std::printf("released %d\n", result);
  return 0;
}
