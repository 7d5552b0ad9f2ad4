// The control panel on Windows: the server's main window TForm1. It owns the
// process's start-up and shut-down, lives as an icon in the notification
// area (Shell_NotifyIconA with the registered message
// "QIVSERVER_TASKBARICON_MESSAGE"), and shows, when opened from there, the
// two counters and the list of client applications that hold cards open.
// Closing the panel only hides it; the server stops only through the
// confirmed stop, offered while no card is open. What it decides comes from
// frontend/; this is the window. UI thread only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "frontend/panel.h"
#include "port/port.h"
#include "winui/FormWindow.h"

namespace qiv::winui {

// An action: a caption and an enabled state that its button and menu item
// follow.
struct TAction {
  std::wstring caption;
  bool enabled = true;
  HWND button = nullptr;
  HMENU menu = nullptr;
  UINT menuItem = 0;
  void setText(const std::wstring& text);
  void setEnabled(bool on);
};

class TForm1 {
 public:
  TForm1();
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Makes the window (off screen) and its components; false when it can't.
  bool Create(HINSTANCE instance);

  HWND Handle = nullptr;

  // Components, by the names the handlers use.
  HWND BtStop = nullptr;
  HWND BtFermer = nullptr;
  HWND Onglets = nullptr;
  HWND GroupInfos = nullptr;
  HWND InfosLblNbClients = nullptr;
  HWND InfosLblNbCardsOpened = nullptr;
  HWND InfoNbClients = nullptr;
  HWND InfosNbCardsOpened = nullptr;
  HWND GroupApps = nullptr;
  HWND LstApp = nullptr;
  HWND GroupSupport = nullptr;
  HWND ImageSupport = nullptr;
  HWND LabSoc = nullptr, LabAdr = nullptr, LabPays = nullptr, LabTel = nullptr, LabEMail = nullptr,
       LabWEB = nullptr;
  HWND Panel1 = nullptr;
  HWND ImageLogo = nullptr;
  HWND Label1 = nullptr;
  HWND Image3 = nullptr;
  HWND Label8 = nullptr;
  HWND Label9 = nullptr;
  HMENU MainPopup = nullptr;
  TAction Action_ShowPanel;
  TAction Action_StopServer;
  HIMAGELIST ImagesApp = nullptr;  // 16 x 16 icons of the listed clients, rebuilt by each refresh
  // The counter panels' Tags: the values of the previous refresh.
  int32_t InfoNbClientsTag = 0;
  int32_t InfosNbCardsOpenedTag = 0;
  frontend::ResumeNotice resumeNotice;  // the pop-up for sessions that resumed here

  // Own state.
  bool firstActivation = true;
  bool stopRequested = false;  // the user confirmed the stop: the answer to a close query
  bool brokerThread = false;   // the connection broker thread runs (it is never stopped)
  port::Handle runningMutex = port::kNullHandle;
  UINT trayMessage = 0;
  NOTIFYICONDATAA trayIcon{};
  uint16_t clientCount = 0;
  uint16_t cardCount = 0;
  HMODULE psapiModule = nullptr;

  void FormActivate();
  void ShowPanel();
  void HidePanel();
  static void CentreOnParent(HWND window);
  void RefreshClientList();
  void Action_ShowPanelExecute();
  void Action_StopServerExecute();
  void BtFermerClick();
  // A stop request of another program: stops as the confirmed stop does,
  // or refuses while a client holds a card open.
  void StopAsked();
  void TimerCheckTimer();

  // The exit code for the program: 0 after the stop, 1 after a failed start-up.
  int exitCode = 0;

 private:
  static void OnStopAsked(void* form);
  static LRESULT CALLBACK SheetWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  friend LRESULT CALLBACK FormWndProc<TForm1>(HWND, UINT, WPARAM, LPARAM);
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  void SetCaptions();
  void StartupFailed(const std::string& text, const std::string& caption);
  void ShowPage(int page);
  void SetTrayTip(const std::u16string& tip);
  HWND BoxOwner() const;
  HWND Control(const wchar_t* cls, const wchar_t* text, DWORD style, int page, int x, int y, int w,
               int h, int id = 0, DWORD exStyle = 0);
  void DrawPicture(const DRAWITEMSTRUCT& item);

  // The tab sheets PageMain, PageDetails, PageAbout (its tab hidden) and
  // PageAboutBis: child windows over the page control's display area that
  // hold their pages' controls and pass the controls' messages on.
  HWND pages_[4] = {};
  HFONT font_ = nullptr;
  HFONT bigFont_ = nullptr;
  HFONT bigTahoma_ = nullptr;
  HBRUSH counterBrush_ = nullptr;
  HICON mainIcon_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool trayAdded_ = false;
};

}  // namespace qiv::winui
