// The window procedure of every form of the program: the form passed as the
// window's creation parameter is kept in its user data from WM_NCCREATE on,
// and each message goes to the form's own WndProc. An exception never
// crosses the system's frames: it is shown and the message loop goes on.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <exception>

namespace qiv::winui {

// The standard exception dialog: the exception's message, empty for
// anything outside the standard exception classes.
void ShowException(std::exception_ptr error);

// Form has `HWND Handle` and `LRESULT WndProc(UINT, WPARAM, LPARAM)`, which
// this template must be able to reach. A form that frees itself on
// WM_NCDESTROY clears the window's user data first.
template <class Form>
LRESULT CALLBACK FormWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* form = static_cast<Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    form->Handle = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<Form*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!form) return DefWindowProcW(hwnd, msg, wParam, lParam);
  try {
    return form->WndProc(msg, wParam, lParam);
  } catch (...) {
    ShowException(std::current_exception());
    return 0;
  }
}

}  // namespace qiv::winui
