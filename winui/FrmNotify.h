// The notification pop-up on Windows: a layered, borderless, top-most window
// with a rounded region, a gradient background, a 32 x 32 picture chosen by
// its kind, its title and text. It lives for a given time, fades out in
// steps of 40 ms and frees itself; open pop-ups stack upwards, the oldest
// lowest. The decisions (colours, sizes, places, fade) are frontend/notify.h;
// this is the window. UI thread only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/notify.h"
#include "winui/FormWindow.h"

namespace qiv::winui {

// The pop-up's window class (other programs and tests find pop-ups by it).
inline constexpr wchar_t kNotifyClass[] = L"TFormNotify";

// Called with the pop-up's callbackData after a click on it.
using NotifyCallback = void (*)(uint32_t callbackData);

class TFormNotify {
 public:
  // owner only chooses the monitor; the pop-up frees itself once closed.
  // title and text are UTF-8. durationMs <= 0: it stays until clicked.
  // colour is a COLORREF; alpha is clamped to 0..255.
  TFormNotify(HWND owner, const std::string& title, const std::string& text, int32_t kind,
              NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
              COLORREF colour, int alpha);
  ~TFormNotify();
  TFormNotify(const TFormNotify&) = delete;
  TFormNotify& operator=(const TFormNotify&) = delete;

  HWND Handle = nullptr;
  int Width = 204;   // design size, replaced by the fitted one
  int Height = 75;

  // Own fields, written only by the form.
  int32_t imageIndex = 0;
  NotifyCallback clickCallback = nullptr;
  uint32_t callbackData = 0;
  int32_t kind = 0;
  HICON appIcon = nullptr;  // kind 32 only
  bool appIconLoaded = false;
  COLORREF topColour = 0;
  COLORREF bottomColour = 0;

  COLORREF Color = 0;
  bool AlphaBlend = true;
  int AlphaBlendValue = 200;

  // Handlers.
  void onClick();
  void Image1Click();
  void TimerTimer();
  void TimerCloseTimer();
  void PaintBox1Paint(HDC canvas);

  // Asks the pop-up to close: it fades first while its alpha is 10 or more.
  void Close();

 private:
  friend LRESULT CALLBACK FormWndProc<TFormNotify>(HWND, UINT, WPARAM, LPARAM);
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  void setAlphaBlendValue(int alpha);
  void Layout(HWND owner);

  std::wstring title_;
  std::wstring text_;
  RECT titleRect_{}, textRect_{}, closeRect_{}, iconRect_{};
  bool made_ = false;  // CreateWindowExW has returned the window
  bool showTitle_ = false;
  bool showCloseMark_ = false;
  bool fading_ = false;
  bool closing_ = false;
};

// Raises a pop-up: constructs it, appends it to LiveNotifications, restacks
// the open pop-ups and shows it without taking the focus.
void ShowNotification(HWND owner, const std::string& title, const std::string& text, int32_t kind,
                      NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                      COLORREF colour, int alpha);

// Places every open pop-up, oldest lowest, 40 pixels above the bottom of the
// virtual screen and 10 pixels apart. Their horizontal places are kept.
void RestackNotifications();

// The open pop-ups, oldest first. A pop-up leaves the list in its destructor.
std::vector<TFormNotify*>& LiveNotifications();

// The nine 32 x 32 pictures by index, drawn once (ImageList32).
HIMAGELIST NotifyPictures();

}  // namespace qiv::winui
