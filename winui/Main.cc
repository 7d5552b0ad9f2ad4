/*
 * Runs the control panel: its window, tray icon, client list and the ways to stop the server.
 * Create() builds everything off screen with empty captions; the first activation posts kStartMsg,
 * and FormActivate() then runs the start-up, fills in the texts, adds the tray icon and starts the
 * refresh timer. From then on RefreshClientList() rebuilds rows, counters, tip and the stop action
 * from the live card records. WM_CLOSE merely hides the panel unless stopRequested is set, which
 * the stop paths do only after stopGoesAhead() has agreed. FormClose() then undoes the start-up
 * before the window is destroyed and the message loop ends.
 */
#include "winui/Main.h"

#include <exception>

#include "core/channel/channel.h"
#include "core/channel/stop_request.h"
#include "frontend/notify.h"
#include "frontend/panel.h"
#include "frontend/texts.h"
#include "winui/ControlIds.h"
#include "winui/FrmNotify.h"
#include "winui/Processes.h"

namespace qiv::winui {

using namespace frontend;  // message numbers, timings and decisions

namespace {

constexpr UINT_PTR kTimerCheck = 1;
constexpr UINT kStartMsg = WM_APP + 1;  // runs the start-up from the message loop
constexpr UINT kStopAskedMsg = WM_APP + 2;  // another program asked the server to stop
constexpr COLORREF kCounterColour = RGB(183, 207, 236);  // 15519671
constexpr int kTrayId = 1;
constexpr size_t kTipBytes = sizeof(NOTIFYICONDATAA{}.szTip);  // 128 with its NUL
#if defined(__i386__)
// The full record of 32-bit Windows, which ends with the balloon icon handle.
static_assert(sizeof(NOTIFYICONDATAA) == 508, "the tray icon record is 508 bytes");
#endif
constexpr wchar_t kTitleVersion1[] = L"QIVServer v1.18";
constexpr wchar_t kTitleVersion2[] = L"QIVServer v1.26";
constexpr wchar_t kNoticeLine[] = L"Shares the QIV interface cards among applications.";

// The values index pages_ and the sheet names in Create(), so all three must keep the same order.
enum Page { kPageMain = 0, kPageDetails = 1, kPageAbout = 2, kPageAboutBis = 3 };
// The tabs show every page but the support page.
constexpr int kTabPages[] = {kPageMain, kPageDetails, kPageAboutBis};

std::wstring wide(const std::string& utf8) {
  const std::u16string s = toUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

// Converts in two passes: the first returns the size in bytes with the closing NUL, the second
// writes. "QIV" gives n = 4, and the last resize drops the NUL to leave 3. A failed conversion
// gives an empty string.
std::string ansiOf(const std::u16string& text) {
  const wchar_t* w = reinterpret_cast<const wchar_t*>(text.c_str());
  const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The tip in the ANSI code page, at most kTipBytes - 1 bytes: fitted in
// characters, then shortened further where a character takes two bytes.
void fitTip(const std::u16string& caption, const std::u16string* countLine, char (&out)[kTipBytes]) {
  // Tries one character less on each round until the bytes fit. A tip of 100 characters, 40 of
  // them two bytes long, makes 140 bytes and is shortened until at most 127 are left.
  for (size_t max = kTrayTipMax; max > 0; --max) {
    const std::u16string tip = countLine ? fitTrayTip(caption, *countLine, u"\r\n", max)
                                         : fitText(caption, max);
    const std::string ansi = ansiOf(tip);
    if (ansi.size() < kTipBytes) {
      // The extra byte copies the closing NUL, which SetTrayTip() needs for its comparison.
      memcpy(out, ansi.c_str(), ansi.size() + 1);
      return;
    }
  }
  out[0] = '\0';
}

std::u16string u16(const std::string& utf8) { return toUtf16(utf8); }

// Fills r in strips one pixel thick, by rows or by columns. The steps run from 0 to n - 1, so all
// strips stay inside r; an empty rectangle paints nothing.
void paintGradientRect(HDC dc, const RECT& r, COLORREF from, COLORREF to, bool vertical) {
  const int n = vertical ? r.bottom - r.top : r.right - r.left;
  for (int i = 0; i < n; ++i) {
    const Rgb c = gradientColour({GetRValue(from), GetGValue(from), GetBValue(from)},
                                 {GetRValue(to), GetGValue(to), GetBValue(to)}, n, i);
    HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
    RECT line = vertical ? RECT{r.left, r.top + i, r.right, r.top + i + 1}
                         : RECT{r.left + i, r.top, r.left + i + 1, r.bottom};
    FillRect(dc, &line, brush);
    DeleteObject(brush);
  }
}

}  // namespace

// ---- Actions ----------------------------------------------------------------

void TAction::setText(const std::wstring& text) {
  caption = text;
  if (button) SetWindowTextW(button, caption.c_str());
  // ModifyMenuW replaces the item's whole state, so the enabled or grayed flag is passed again; a
  // new caption would otherwise enable a grayed item.
  if (menu) ModifyMenuW(menu, menuItem, MF_BYCOMMAND | MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED),
                        menuItem, caption.c_str());
}

void TAction::setEnabled(bool on) {
  // RefreshClientList() calls this on each timer tick; leaving early when nothing changed spares
  // the button and the menu needless updates.
  if (on == enabled) return;
  enabled = on;
  if (button) EnableWindow(button, on);
  if (menu) EnableMenuItem(menu, menuItem, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
}

// ---- The form ---------------------------------------------------------------

TForm1::TForm1() {
  // The system hands out the same message number to all programs that register the same name. It
  // is 0 on failure, which WndProc() rules out before comparing.
  trayMessage = RegisterWindowMessageA(kTrayMessageName);
  taskbarCreated_ = RegisterWindowMessageA("TaskbarCreated");
  InfoNbClientsTag = 0;
  InfosNbCardsOpenedTag = 0;
}

// Create() may have returned before making some of these, hence the tests.
TForm1::~TForm1() {
  if (font_) DeleteObject(font_);
  if (bigFont_) DeleteObject(bigFont_);
  if (bigTahoma_) DeleteObject(bigTahoma_);
  if (counterBrush_) DeleteObject(counterBrush_);
  if (ImagesApp) ImageList_Destroy(ImagesApp);
  if (MainPopup) DestroyMenu(MainPopup);
}

// Makes one child control. With page -1 it sits on the form itself, otherwise on that page's
// sheet, and x and y count from that parent. The font and the sheets must exist beforehand, which
// fixes the order of steps in Create().
HWND TForm1::Control(const wchar_t* cls, const wchar_t* text, DWORD style, int page, int x, int y,
                     int w, int h, int id, DWORD exStyle) {
  HWND parent = page >= 0 ? pages_[page] : Handle;
  if (page >= 0) style |= WS_VISIBLE;  // the sheet shows and hides its page
  HWND hwnd = CreateWindowExW(exStyle, cls, text, WS_CHILD | style, x, y, w, h, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return hwnd;
}

// Controls report to their direct parent, which is the sheet. It passes these messages on to the
// form so that WndProc() handles them in one place, and returns the answer, which the colour
// messages need for their brush.
LRESULT CALLBACK TForm1::SheetWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_DRAWITEM:
      return SendMessageW(GetParent(hwnd), msg, wParam, lParam);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool TForm1::Create(HINSTANCE instance) {
  mainIcon_ = LoadIconW(instance, L"MAINICON");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &FormWndProc<TForm1>;
  wc.hInstance = instance;
  wc.hIcon = mainIcon_;
  wc.hIconSm = mainIcon_;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kMainClass;
  if (!RegisterClassExW(&wc)) return false;

  // Single fixed border, system menu and minimise box; client area 473 x 328.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  RECT frame{0, 0, kPanelWidth, kPanelHeight};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  // The frame is added around the client area. With borders of 3 and a caption of 19 pixels, 473 x
  // 328 grows to 479 x 353, and the window is then made at x = -489, with its right edge at -10.
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Off screen: the first showing of the main window happens where no one sees it.
  Handle = CreateWindowExW(0, kMainClass, L"QIVServer", style, -width - 10, 0, width, height, nullptr,
                           nullptr, instance, this);
  if (!Handle) return false;

  // The fonts come before the first control, since Control() hands font_ to each one it makes.
  font_ = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
  bigFont_ = CreateFontW(-19, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
  bigTahoma_ = CreateFontW(-19, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  counterBrush_ = CreateSolidBrush(kCounterColour);

  // Buttons.
  BtStop = Control(L"BUTTON", L"", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, -1, 224, 296, 145, 25, kIdBtStop);
  BtFermer = Control(L"BUTTON", L"", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, -1, 376, 296, 89, 25, kIdBtFermer);
  SendMessageW(BtStop, BM_SETIMAGE, IMAGE_ICON,
               reinterpret_cast<LPARAM>(LoadImageW(nullptr, IDI_HAND, IMAGE_ICON, 16, 16, LR_SHARED)));
  SendMessageW(BtFermer, BM_SETIMAGE, IMAGE_ICON,
               reinterpret_cast<LPARAM>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, 16, 16, 0)));

  // The page control and its pages.
  Onglets = Control(WC_TABCONTROLW, L"", WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, -1, 8, 8, 457, 281, kIdOnglets);
  // Adds one tab per entry of kTabPages, so a tab's index is its place in that array and not its
  // page number. The captions stay empty until SetCaptions().
  for (int page : kTabPages) {
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = const_cast<wchar_t*>(L"");
    TabCtrl_InsertItem(Onglets, TabCtrl_GetItemCount(Onglets), &tab);
    (void)page;
  }
  RECT display{0, 0, 457, 281};
  // Turns the control's rectangle into the area left for a page. The result counts from the tab
  // control's corner, so its position of 8, 8 on the form is added when the sheets are placed.
  TabCtrl_AdjustRect(Onglets, FALSE, &display);
  WNDCLASSEXW sheet{};
  sheet.cbSize = sizeof sheet;
  sheet.lpfnWndProc = &TForm1::SheetWndProc;
  sheet.hInstance = instance;
  sheet.hCursor = LoadCursor(nullptr, IDC_ARROW);
  sheet.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  sheet.lpszClassName = L"TTabSheet";
  RegisterClassExW(&sheet);
  const wchar_t* sheetNames[] = {L"PageMain", L"PageDetails", L"PageAbout", L"PageAboutBis"};
  // The sheets are children of the form and siblings of the tab control, not its children. They
  // start hidden; ShowPage() brings one up.
  for (int p = 0; p < 4; ++p)
    pages_[p] = CreateWindowExW(WS_EX_CONTROLPARENT, L"TTabSheet", sheetNames[p], WS_CHILD,
                                8 + display.left, 8 + display.top, display.right - display.left,
                                display.bottom - display.top, Handle, nullptr, instance, nullptr);

  const DWORD label = SS_LEFT | SS_NOPREFIX;
  const DWORD centred = SS_CENTER | SS_NOPREFIX;
  // A group box is only a frame: the controls seen in it are children of the page. Their places
  // are written as the box's origin, 8, plus the offset inside it.
  GroupInfos = Control(L"BUTTON", L"", BS_GROUPBOX, kPageMain, 8, 8, 433, 73);
  InfosLblNbClients = Control(L"STATIC", L"", label, kPageMain, 8 + 16, 8 + 20, 310, 13);
  InfosLblNbCardsOpened = Control(L"STATIC", L"", label, kPageMain, 8 + 16, 8 + 44, 310, 13);
  InfoNbClients = Control(L"STATIC", L"0", centred | SS_CENTERIMAGE | SS_SUNKEN, kPageMain, 8 + 336,
                          8 + 16, 73, 21, kIdInfoNbClients, WS_EX_CLIENTEDGE);
  InfosNbCardsOpened = Control(L"STATIC", L"0", centred | SS_CENTERIMAGE | SS_SUNKEN, kPageMain, 8 + 336,
                               8 + 40, 73, 21, kIdInfosNbCardsOpened, WS_EX_CLIENTEDGE);

  GroupApps = Control(L"BUTTON", L"", BS_GROUPBOX, kPageDetails, 8, 8, 433, 241);
  LstApp = Control(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP,
                   kPageDetails, 8 + 8, 8 + 16, 417, 217, kIdLstApp, WS_EX_CLIENTEDGE);
  ListView_SetExtendedListViewStyle(LstApp, LVS_EX_FULLROWSELECT);
  ImagesApp = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 4);
  ListView_SetImageList(LstApp, ImagesApp, LVSIL_SMALL);
  const struct {
    int width;
    int format;
  } columns[] = {{200, LVCFMT_LEFT}, {120, LVCFMT_CENTER}, {80, LVCFMT_CENTER}};
  // The widths add up to 400 in a list 417 wide. RefreshClientList() and SetCaptions() address the
  // columns by these indexes: title 0, program 1, card 2.
  for (int i = 0; i < 3; ++i) {
    LVCOLUMNW col{};
    col.mask = LVCF_WIDTH | LVCF_FMT | LVCF_TEXT;
    col.cx = columns[i].width;
    col.fmt = columns[i].format;
    col.pszText = const_cast<wchar_t*>(L"");
    ListView_InsertColumn(LstApp, i, &col);
  }

  // The support page (its tab is hidden) and the about page.
  Panel1 = Control(L"STATIC", L"", SS_ETCHEDFRAME, kPageAbout, 8, 8, 433, 113);
  // Owner-drawn: the system sends WM_DRAWITEM, the sheet forwards it, and DrawPicture() tells the
  // pictures apart by their window.
  ImageLogo = Control(L"STATIC", L"", SS_OWNERDRAW, kPageAbout, 16, 16, 417, 60);
  Label1 = Control(L"STATIC", kTitleVersion1, centred, kPageAbout, 16, 84, 417, 26);
  SendMessageW(Label1, WM_SETFONT, reinterpret_cast<WPARAM>(bigFont_), FALSE);
  GroupSupport = Control(L"BUTTON", L"", BS_GROUPBOX, kPageAbout, 8, 128, 433, 121);
  ImageSupport = Control(L"STATIC", L"", SS_OWNERDRAW, kPageAbout, 16, 128 + 16, 32, 32);
  // Pointers to the fields, so that one loop can fill them; the rows lie 16 pixels apart, from y =
  // 144 to y = 224.
  HWND* support[] = {&LabSoc, &LabAdr, &LabPays, &LabTel, &LabEMail, &LabWEB};
  for (int i = 0; i < 6; ++i)
    *support[i] = Control(L"STATIC", L"", centred, kPageAbout, 8 + 48, 128 + 16 + 16 * i, 377, 13);

  Image3 = Control(L"STATIC", L"", SS_OWNERDRAW, kPageAboutBis, 0, 0, 164, 253);
  Label8 = Control(L"STATIC", kTitleVersion2, centred, kPageAboutBis, 173, 72, 268, 26);
  SendMessageW(Label8, WM_SETFONT, reinterpret_cast<WPARAM>(bigTahoma_), FALSE);
  Label9 = Control(L"STATIC", kNoticeLine, centred, kPageAboutBis, 173, 109, 268, 40);

  // Group boxes and the page control lie under the controls they frame.
  for (HWND group : {GroupInfos, GroupApps, GroupSupport, Panel1})
    SetWindowPos(group, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The sheets overlap the tab control as siblings, so they have to lie above it, or it would
  // cover them.
  for (HWND page : pages_) SetWindowPos(page, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowPos(Onglets, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  // Actions and the pop-up menu.
  MainPopup = CreatePopupMenu();
  AppendMenuW(MainPopup, MF_STRING, kIdPopDisplay, L"");
  AppendMenuW(MainPopup, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(MainPopup, MF_STRING, kIdPopStop, L"");
  SetMenuDefaultItem(MainPopup, kIdPopDisplay, FALSE);
  // An action ties a command to the controls that show it. Showing the panel has a menu item only;
  // stopping has a button and a menu item, which change caption and state together.
  Action_ShowPanel.menu = MainPopup;
  Action_ShowPanel.menuItem = kIdPopDisplay;
  Action_StopServer.button = BtStop;
  Action_StopServer.menu = MainPopup;
  Action_StopServer.menuItem = kIdPopStop;

  ShowPage(kPageMain);
  return true;
}

void TForm1::ShowPage(int page) {
  // Shows one sheet and hides the others. When the page has no tab, as with kPageAbout, the
  // selected tab stays as it is. Selecting a tab from code sends no TCN_SELCHANGE, so this does
  // not call itself through WM_NOTIFY.
  for (int p = 0; p < 4; ++p) ShowWindow(pages_[p], p == page ? SW_SHOW : SW_HIDE);
  for (int i = 0; i < 3; ++i)
    if (kTabPages[i] == page) TabCtrl_SetCurSel(Onglets, i);
}

HWND TForm1::BoxOwner() const {
  // A hidden owner would place the box at its own off-screen spot.
  return IsWindowVisible(Handle) ? Handle : nullptr;
}

void TForm1::StartupFailed(const std::string& text, const std::string& caption) {
  MessageBoxW(BoxOwner(), wide(text).c_str(), wide(caption).c_str(), MB_ICONERROR | MB_OK);
  // Kept as well as passed on, so that a WM_DESTROY arriving later reports the same code.
  exitCode = 1;
  PostQuitMessage(1);
}

void TForm1::FormActivate() {
  if (!firstActivation) return;
  // Cleared before anything else: a message box during the start-up can activate the window again
  // and post another kStartMsg, which must then do nothing.
  firstActivation = false;

  psapiModule = LoadPsapi();  // missing: the rows show placeholders

  SystemStartup services("talvo.dll");
  const StartupResult started = runStartup(services);
  brokerThread = started.brokerStarted;
  runningMutex = started.runningMutex;
  if (!started.ok) {
    StartupFailed(started.text, started.caption);
    return;
  }

  // Comes after the start-up check, as the captions are read from the texts library.
  SetCaptions();

  // The tray icon, only now that every check has passed.
  trayIcon = NOTIFYICONDATAA{};
  trayIcon.cbSize = sizeof trayIcon;  // the full record: 508 bytes on 32-bit Windows
  trayIcon.hWnd = Handle;
  trayIcon.uID = kTrayId;
  trayIcon.hIcon = mainIcon_;
  trayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  trayIcon.uCallbackMessage = trayMessage;
  // The first tip has the caption alone; the first refresh adds the line with the client count.
  fitTip(u16(msgText(kMsgCaption)), nullptr, trayIcon.szTip);
  // The result is remembered: without an icon, tip updates, docking again and the final removal
  // are all skipped.
  trayAdded_ = Shell_NotifyIconA(NIM_ADD, &trayIcon) != FALSE;

  // Stop requests of other programs (an installer, qivctl stop) come to the
  // message loop; without them the server still runs.
  startStopRequests(&TForm1::OnStopAsked, this);

  // The activation that led here made the window visible off screen; from now on the server is
  // reached through its tray icon.
  HidePanel();
  ShowPage(kPageMain);
  SetTimer(Handle, kTimerCheck, kRefreshMs, nullptr);
  ShowNotification(Handle, kNotificationTitle, msgText(kMsgStarted), kNotifyInformation, nullptr, 0,
                   kNotifyMs, RGB(0, 0, 0), kNotifyAlpha);
}

void TForm1::SetCaptions() {
  auto set = [](HWND hwnd, int n) { SetWindowTextW(hwnd, wide(msgText(n)).c_str()); };
  auto framed = [](HWND hwnd, int n) { SetWindowTextW(hwnd, wide(framedMsgText(n)).c_str()); };
  set(Handle, kMsgCaption);
  Action_ShowPanel.setText(wide(msgText(kMsgShowPanel)));
  Action_StopServer.setText(wide(msgText(kMsgStopServer)));
  SetMenuDefaultItem(MainPopup, kIdPopDisplay, FALSE);  // a changed item may lose it
  set(BtFermer, kMsgClose);
  // In the order of the tabs, not of the pages: the third caption belongs to the tab that shows
  // kPageAboutBis.
  const int tabMsgs[] = {kMsgPageMain, kMsgPageDetails, kMsgPageAbout};
  for (int i = 0; i < 3; ++i) {
    // The structure wants a writable buffer, so the text is held in a local string that outlives
    // the call.
    std::wstring text = wide(msgText(tabMsgs[i]));
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = text.data();
    TabCtrl_SetItem(Onglets, i, &tab);
  }
  framed(GroupInfos, kMsgGroupInfos);
  set(InfosLblNbClients, kMsgClientCounter);
  set(InfosLblNbCardsOpened, kMsgCardCounter);
  framed(GroupApps, kMsgGroupApps);
  const int columnMsgs[] = {kMsgColumnTitle, kMsgColumnProgram, kMsgColumnCard};
  for (int i = 0; i < 3; ++i) {
    std::wstring text = wide(msgText(columnMsgs[i]));
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = text.data();
    ListView_SetColumn(LstApp, i, &col);
  }
  framed(GroupSupport, kMsgGroupSupport);
  HWND support[] = {LabSoc, LabAdr, LabPays, LabTel, LabEMail, LabWEB};
  // The six support lines take consecutive message numbers, so the array must keep the order of
  // the texts.
  for (int i = 0; i < 6; ++i) set(support[i], kMsgSupportFirst + i);
}

void TForm1::ShowPanel() {
  // Moved before it is shown, so that the window does not appear at its old place first, which is
  // off screen at the start.
  CentreOnParent(Handle);
  ShowWindow(Handle, SW_SHOW);
  if (IsIconic(Handle)) ShowWindow(Handle, SW_RESTORE);
  SetForegroundWindow(Handle);
  // Brings the list up to date at once instead of waiting for the next timer tick.
  RefreshClientList();
}

void TForm1::HidePanel() { ShowWindow(Handle, SW_HIDE); }

void TForm1::CentreOnParent(HWND window) {
  HWND reference = GetParent(window);
  // The main window has no parent, so it is centred on the desktop window, which spans the primary
  // monitor. A minimised parent has no useful rectangle and is passed over too.
  if (!reference || IsIconic(reference)) reference = GetDesktopWindow();
  RECT ref{}, own{};
  GetWindowRect(reference, &ref);
  GetWindowRect(window, &own);
  const Point at = centredOrigin(ref.left, ref.top, ref.right - ref.left, ref.bottom - ref.top,
                                 own.right - own.left, own.bottom - own.top);
  SetWindowPos(window, HWND_TOP, at.x, at.y, 0, 0, SWP_NOSIZE);
}

void TForm1::Action_ShowPanelExecute() { ShowPanel(); }

void TForm1::Action_StopServerExecute() {
  const int answer = MessageBoxW(BoxOwner(), wide(msgText(kMsgStopQuestion)).c_str(),
                                 wide(msgText(kMsgStopCaption)).c_str(), MB_YESNO | MB_ICONWARNING);
  const bool answeredNo = answer == IDNO;
  if (answeredNo) return;
  // The question may have stood open a while: a client that opened a card
  // meanwhile keeps the server running.
  if (!stopGoesAhead(answeredNo, sessionMayEnd())) {
    // Shows the client that stood in the way, and sets the counters and the stop action to match.
    RefreshClientList();
    return;
  }
  // Must be set before WM_CLOSE is handled, or FormCloseQuery() would only hide the panel. The
  // message is posted so that this handler ends before the window goes.
  stopRequested = true;
  PostMessageW(Handle, WM_CLOSE, 0, 0);
}

void TForm1::OnStopAsked(void* form) {  // on the stop requests' thread
  // Only posts, which is allowed from any thread; the decision and the form's state are left to
  // StopAsked() in the message loop.
  PostMessageW(static_cast<TForm1*>(form)->Handle, kStopAskedMsg, 0, 0);
}

void TForm1::StopAsked() {
  // The rule of the panel's own stop, without the question: only while no
  // client holds a card open.
  if (!stopGoesAhead(false, sessionMayEnd())) {
    // A request gets one answer, refused here or accepted below; the acceptance goes out before
    // the closing starts.
    refuseStopRequest();
    return;
  }
  acceptStopRequest();
  stopRequested = true;
  PostMessageW(Handle, WM_CLOSE, 0, 0);
}

// Leads to the same WM_CLOSE as the title bar's button: with no stop requested, the panel is
// hidden and the server runs on.
void TForm1::BtFermerClick() { PostMessageW(Handle, WM_CLOSE, 0, 0); }

void TForm1::FormCloseQuery(bool& CanClose) {
  CanClose = stopRequested;
  if (!CanClose) HidePanel();
}

// Runs before DestroyWindow, because the timer and the tray icon are both tied to Handle. Cleared
// fields and flags keep what has been released here from being used or released again.
void TForm1::FormClose() {
  ReleasePsapi(psapiModule);
  psapiModule = nullptr;
  KillTimer(Handle, kTimerCheck);
  if (trayAdded_) Shell_NotifyIconA(NIM_DELETE, &trayIcon);
  trayAdded_ = false;
  brokerThread = false;  // the thread itself ends with the process
  if (runningMutex != port::kNullHandle) {
    port::closeHandle(runningMutex);
    runningMutex = port::kNullHandle;
  }
  if (textsLoaded()) closeTexts();
}

void TForm1::TimerCheckTimer() { RefreshClientList(); }

void TForm1::SetTrayTip(const std::u16string& countLine) {
  if (!trayAdded_) return;
  char tip[kTipBytes];
  fitTip(u16(msgText(kMsgCaption)), &countLine, tip);
  // Compares the fitted bytes, as the shell would show them, so a timer tick that changes nothing
  // does not call the shell.
  if (strcmp(tip, trayIcon.szTip) == 0) return;
  memcpy(trayIcon.szTip, tip, sizeof tip);
  // Leaves only the tip flag in the record; docking again after a shell restart therefore sets all
  // three flags anew.
  trayIcon.uFlags = NIF_TIP;
  Shell_NotifyIconA(NIM_MODIFY, &trayIcon);
}

void TForm1::RefreshClientList() {
  CardTally tally;
  // Icons and rows are dropped together, since a row refers to its icon by index; the new indexes
  // start at 0 again.
  ImageList_RemoveAll(ImagesApp);
  // Holds back drawing while the list is rebuilt, to avoid flicker. It has to be switched on again
  // after the loop, and the list invalidated, for the new rows to appear.
  SendMessageW(LstApp, WM_SETREDRAW, FALSE, 0);
  ListView_DeleteAllItems(LstApp);

  forEachLiveCardRecord([&](const CardOpenView& rec) {
    // Counted before the row is made: a row that can't be inserted is missing from the list but
    // not from the counters.
    tally.add(rec.card);
    HICON icon = nullptr;
    const RowFacts facts = LookUpClient(rec.clientPid, rec.card, &icon);
    const RowTexts texts = rowTexts(facts);
    // Named strings, because the list view calls below take writable pointers that must stay valid
    // until they return.
    std::wstring title = wide(texts.title), program = wide(texts.program), card = wide(texts.card);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = ListView_GetItemCount(LstApp);
    item.pszText = title.data();
    item.iImage = I_IMAGENONE;  // rows without an icon of their own show none
    if (icon) {
      // The image list copies the icon, so the handle is destroyed whether or not adding worked. A
      // result of -1 leaves the row without a picture.
      const int index = ImageList_AddIcon(ImagesApp, icon);
      DestroyIcon(icon);
      if (index >= 0) item.iImage = index;
    }
    // The list returns the row it really used; the two other columns are filled through that
    // number.
    const int row = ListView_InsertItem(LstApp, &item);
    if (row < 0) return;
    ListView_SetItemText(LstApp, row, 1, program.data());
    ListView_SetItemText(LstApp, row, 2, card.data());
  });
  SendMessageW(LstApp, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(LstApp, nullptr, TRUE);
  clientCount = tally.clientCount();
  cardCount = tally.cardCount();

  int msgs[2];
  // Compares the counts of the previous refresh, kept in the two tags, with the new ones and fills
  // in up to two messages. The tags may therefore be overwritten only after this call.
  const int n = counterNotifications(InfoNbClientsTag, clientCount, InfosNbCardsOpenedTag, cardCount, msgs);
  for (int i = 0; i < n; ++i)
    ShowNotification(Handle, kNotificationTitle, msgText(msgs[i]), kNotifyInformation, nullptr, 0,
                     kNotifyMs, RGB(0, 0, 0), kNotifyAlpha);
  if (const uint32_t resumed = resumeNotice.update(resumedSessionCount()))
    ShowNotification(Handle, kNotificationTitle, resumeNoticeText(resumed, msgText(kMsgResumed)),
                     kNotifyInformation, nullptr, 0, kNotifyMs, RGB(0, 0, 0), kNotifyAlpha);
  InfoNbClientsTag = clientCount;
  InfosNbCardsOpenedTag = cardCount;

  SetWindowTextW(InfoNbClients, std::to_wstring(clientCount).c_str());
  SetWindowTextW(InfosNbCardsOpened, std::to_wstring(cardCount).c_str());
  SetTrayTip(u16(trayCountLine(clientCount, msgText(kMsgTipCount))));
  // Only as fresh as this refresh, so Action_StopServerExecute() asks sessionMayEnd() again before
  // it stops.
  Action_StopServer.setEnabled(stopEnabled(clientCount, cardCount));
}

void TForm1::DrawPicture(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  const RECT& r = item.rcItem;
  if (item.hwndItem == ImageSupport) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    DrawIconEx(dc, r.left, r.top, mainIcon_, 32, 32, 0, nullptr, DI_NORMAL);
    return;
  }
  // Two pictures are left here, told apart by this flag: the logo is a wide banner with a gradient
  // from left to right, the other a tall one with a gradient from top to bottom.
  const bool logo = item.hwndItem == ImageLogo;
  paintGradientRect(dc, r, RGB(22, 56, 122), RGB(86, 140, 214), !logo);
  // On the tall picture, 164 wide, the 48-pixel icon starts at (164 - 48) / 2 = 58 and is centred;
  // on the banner it stands at the left, with the text beginning 72 pixels in.
  DrawIconEx(dc, logo ? r.left + 12 : r.left + (r.right - r.left - 48) / 2,
             logo ? r.top + 6 : r.top + 60, mainIcon_, 48, 48, 0, nullptr, DI_NORMAL);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  HGDIOBJ old = SelectObject(dc, bigTahoma_);
  RECT text = logo ? RECT{r.left + 72, r.top, r.right, r.bottom}
                   : RECT{r.left, r.bottom - 70, r.right, r.bottom - 40};
  DrawTextW(dc, logo ? L"QIV interface cards" : L"QIVServer", -1, &text,
            (logo ? DT_LEFT : DT_CENTER) | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, old);
}

LRESULT TForm1::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // For the tray icon's message lParam holds the mouse event. The test for 0 matters because 0 is
  // WM_NULL, which would match if the registration had failed.
  if (msg == trayMessage && trayMessage != 0) {
    if (lParam == WM_LBUTTONUP) {
      ShowPanel();
    } else if (lParam == WM_RBUTTONUP) {
      POINT at{};
      GetCursorPos(&at);
      // The window must be in the foreground for the menu to close when the user clicks elsewhere;
      // the WM_NULL posted afterwards completes that switch.
      SetForegroundWindow(Handle);
      TrackPopupMenu(MainPopup, TPM_RIGHTBUTTON, at.x, at.y, 0, Handle, nullptr);
      PostMessageW(Handle, WM_NULL, 0, 0);
    }
    return 0;  // double clicks, the middle button and moves do nothing
  }
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {  // the shell restarted: dock again
    if (trayAdded_) {
      // The record still holds the last tip, so the icon comes back with the current count.
      trayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
      Shell_NotifyIconA(NIM_ADD, &trayIcon);
    }
    return 0;
  }
  switch (msg) {
    case kStartMsg:
      FormActivate();
      return 0;
    case kStopAskedMsg:
      StopAsked();
      return 0;
    case WM_ACTIVATE:
      // Posted, so that the activation is complete before the start-up opens boxes or hides the
      // window. Later activations post it too, and FormActivate() ignores them.
      if (LOWORD(wParam) != WA_INACTIVE) PostMessageW(Handle, kStartMsg, 0, 0);
      break;
    case WM_QUERYENDSESSION:
      DefWindowProcW(Handle, msg, wParam, lParam);
      // The session must not end while a client holds a card open.
      return sessionMayEnd() ? TRUE : FALSE;
    case WM_TIMER:
      if (wParam == kTimerCheck) TimerCheckTimer();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kIdBtStop:
        case kIdPopStop:
          // Checked here for the button and the menu item alike, so a command sent while the
          // action is off has no effect.
          if (Action_StopServer.enabled) Action_StopServerExecute();
          return 0;
        case kIdBtFermer:
          BtFermerClick();
          return 0;
        case kIdPopDisplay:
          Action_ShowPanelExecute();
          return 0;
      }
      break;
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
      if (hdr->hwndFrom == Onglets && hdr->code == TCN_SELCHANGE) {
        const int tab = TabCtrl_GetCurSel(Onglets);
        // Translates the tab into its page: tab 2, the last, shows page 3, because the support
        // page has no tab.
        if (tab >= 0 && tab < 3) ShowPage(kTabPages[tab]);
      }
      break;
    }
    case WM_CTLCOLORSTATIC: {
      HWND control = reinterpret_cast<HWND>(lParam);
      if (control == InfoNbClients || control == InfosNbCardsOpened) {
        // The background colour applies behind the digits, the returned brush to the rest of the
        // field; both must be the same colour. The system does not take over the brush, so it
        // stays a member until the destructor.
        SetBkColor(reinterpret_cast<HDC>(wParam), kCounterColour);
        return reinterpret_cast<LRESULT>(counterBrush_);
      }
      break;
    }
    case WM_DRAWITEM:
      DrawPicture(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_CLOSE: {
      bool CanClose = true;
      FormCloseQuery(CanClose);
      // FormClose() needs the window, so it comes first; DestroyWindow then leads to WM_DESTROY,
      // which ends the message loop with exitCode.
      if (CanClose) {
        FormClose();
        DestroyWindow(Handle);
      }
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(exitCode);
      return 0;
  }
  return DefWindowProcW(Handle, msg, wParam, lParam);
}

// Throws the stored exception again, as only a catch clause can recover its type and message. A
// null pointer throws nothing and shows an empty text.
void ShowException(std::exception_ptr error) {
  std::string text;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // Outside the standard hierarchy: shown as a standard one with no message.
  }
  MessageBoxW(GetActiveWindow(), wide(text).c_str(), L"qivserver", MB_ICONERROR | MB_OK);
}

}  // namespace qiv::winui
