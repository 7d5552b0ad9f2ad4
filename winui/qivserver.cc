// qivserver.exe: the server as a Windows desktop program. It starts
// invisibly, puts its icon into the notification area and serves clients
// until it is stopped from its control panel. Exit code 0 after the stop,
// 1 when the start-up failed (the reason was shown in a message box).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdio>

#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "winui/Main.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES};
  InitCommonControlsEx(&controls);

  int exitCode = 1;
  {
    qiv::winui::TForm1 form;
    if (!form.Create(instance)) {
      MessageBoxW(nullptr, L"Can not create the main window !", L"ERROR", MB_ICONERROR | MB_OK);
      return 1;
    }
    // The first showing happens off screen; the start-up runs on the
    // window's first activation, or from the first turn of the loop.
    ShowWindow(form.Handle, SW_SHOWNOACTIVATE);
    PostMessageW(form.Handle, WM_APP + 1, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (IsDialogMessageW(form.Handle, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    exitCode = form.exitCode;
  }
  // A clean stop closes what the server made (sessions, streams, given
  // events, the login objects, the status block); the device library's
  // threads end with the process, without DLL clean-up under their feet.
  if (!qiv::stopStatusPublisher(10000) || !qiv::stopConnectionBroker(10000)) exitCode = 1;
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  return exitCode;
}
