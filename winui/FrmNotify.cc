/*
 * Makes, paints, stacks and ends the notification pop-ups. ShowNotification() constructs a form,
 * whose constructor makes the window and fits it to its measured texts, then lists, restacks and
 * shows it. Clicks, the life timer and the fade timer all lead to Close(), which either starts a
 * fade or goes on to FormClose(). That hides the window and posts kReleaseMsg; destroying the
 * window then deletes the form, and the destructor takes it off the shared list and restacks the
 * rest. The list holds plain pointers, so a form must leave it before its memory goes.
 */
#include "winui/FrmNotify.h"

#include <shellapi.h>

#include <algorithm>

#include "frontend/panel.h"

namespace qiv::winui {
namespace {

constexpr UINT_PTR kLifeTimer = 1;   // Timer
constexpr UINT_PTR kCloseTimer = 2;  // TimerClose
constexpr UINT kReleaseMsg = WM_APP + 1;  // the deferred release after a close

// Layout of the design: the picture column, the text column's padding, the
// title row's and the text area's margins.
constexpr int kPictureMargin = 3;
constexpr int kPictureColumn = 42;
constexpr int kPictureSize = 32;
constexpr int kColumnPad = 5;
constexpr int kTitleMargin = 3;
constexpr int kCloseMark = 16;
constexpr int kTextMarginSide = 8;
constexpr int kTextMarginTop = 3;
constexpr int kTextMarginBottom = 8;

frontend::Rgb rgbOf(COLORREF c) { return {GetRValue(c), GetGValue(c), GetBValue(c)}; }
COLORREF colourOf(frontend::Rgb c) { return RGB(c.r, c.g, c.b); }

// Copies the UTF-16 units one by one. wchar_t is 16 bits wide on Windows, so surrogate pairs come
// through whole.
std::wstring wide(const std::string& utf8) {
  const std::u16string s = frontend::toUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

// A negative height asks GDI for that character height in pixels, without the font's internal
// leading; a positive one would mean the cell height.
HFONT tahoma(int height, bool bold) {
  return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

// Made on first use and kept for the life of the process. measure() and PaintBox1Paint() share the
// handle, so the sizes Layout() works with are those of the painted text.
HFONT textFont() {
  static HFONT f = tahoma(-11, false);
  return f;
}
HFONT titleFont() {
  static HFONT f = tahoma(-13, true);
  return f;
}

struct Block {
  int width;
  int height;
};

// The size of a text block in a font: its widest line, its lines' height.
Block measure(const std::wstring& text, HFONT font) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  Block b;
  // The callback measures one stretch of the text, given by start and length. For an empty stretch
  // size stays zero and GDI is not asked.
  b.width = frontend::textBlockWidth(text, [&](size_t start, size_t length) {
    SIZE size{};
    if (length > 0) GetTextExtentPoint32W(dc, text.data() + start, static_cast<int>(length), &size);
    return static_cast<int>(size.cx);
  });
  b.height = frontend::textBlockHeight(text, tm.tmHeight);
  // The shared font must be out of the screen's device context before the context is given back.
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return b;
}

// FillRect leaves out the right and bottom edges, so y2 = y1 + 1 fills exactly one line, as
// PaintGradient() relies on.
void fillRect(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  RECT r{x1, y1, x2, y2};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// Horizontal lines from y1 to y2 inclusive, from colour `from` to `to`.
void PaintGradient(COLORREF from, COLORREF to, HDC canvas, int x1, int y1, int x2, int y2) {
  // n is the number of steps, not of lines: y1 = 0 and y2 = 20 give n = 20 and 21 lines. With n
  // below 1 nothing is drawn.
  const int n = y2 - y1;
  if (n < 1) return;
  for (int i = 0; i <= n; ++i)
    fillRect(canvas, x1, y1 + i, x2, y1 + i + 1,
             colourOf(frontend::gradientColour(rgbOf(from), rgbOf(to), n, i)));
}

// ---- Pictures ------------------------------------------------------------------

constexpr COLORREF kMaskColour = RGB(255, 0, 255);

// Selects a pen and a brush for the length of a scope. Width 0 means no outline, filled = false a
// hollow shape. Several may be nested on one device context: they end in reverse order, so each
// puts back what its predecessor had selected, and the drawing objects are deleted only once
// deselected. The stock objects also pass through DeleteObject, which GDI allows.
struct Pen {
  HDC dc;
  HGDIOBJ oldPen, oldBrush;
  HPEN pen;
  HBRUSH brush;
  Pen(HDC d, COLORREF line, int width, COLORREF fill, bool filled = true)
      : dc(d),
        pen(width > 0 ? CreatePen(PS_SOLID, width, line) : static_cast<HPEN>(GetStockObject(NULL_PEN))),
        brush(filled ? CreateSolidBrush(fill) : static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))) {
    oldPen = SelectObject(dc, pen);
    oldBrush = SelectObject(dc, brush);
  }
  ~Pen() {
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
  }
};

void polygon(HDC dc, std::initializer_list<POINT> points) {
  Polygon(dc, points.begin(), static_cast<int>(points.size()));
}

// The speech bubble under both the information and the question picture. Its pen ends on return,
// so the caller selects its own for the sign on top.
void bubble(HDC dc) {
  Pen p(dc, RGB(20, 60, 140), 1, RGB(50, 120, 220));
  RoundRect(dc, 2, 2, 30, 23, 14, 14);
  polygon(dc, {{8, 20}, {7, 30}, {16, 21}});
}

// Draws in a 32 x 32 square that NotifyPictures() has filled with the mask colour; what is left
// unpainted becomes transparent. An index outside 0 to 8 draws nothing and so gives an empty
// picture.
void drawPicture(HDC dc, int index) {
  switch (index) {
    case 0: {  // warning
      Pen p(dc, RGB(150, 110, 0), 1, RGB(255, 208, 0));
      polygon(dc, {{16, 2}, {30, 28}, {2, 28}});
      Pen q(dc, 0, 0, RGB(0, 0, 0));
      // Without an outline GDI fills one pixel less to the right and below: x from 15 to 18 covers
      // columns 15 and 16.
      Rectangle(dc, 15, 10, 18, 21);
      Ellipse(dc, 14, 22, 18, 26);
      break;
    }
    case 1: {  // error
      Pen p(dc, RGB(140, 0, 0), 1, RGB(215, 30, 30));
      Ellipse(dc, 2, 2, 30, 30);
      Pen q(dc, RGB(255, 255, 255), 4, 0, false);
      MoveToEx(dc, 10, 10, nullptr);
      LineTo(dc, 22, 22);
      MoveToEx(dc, 22, 10, nullptr);
      LineTo(dc, 10, 22);
      break;
    }
    case 2: {  // information
      bubble(dc);
      Pen p(dc, 0, 0, RGB(255, 255, 255));
      Ellipse(dc, 14, 5, 18, 9);
      Rectangle(dc, 14, 10, 18, 20);
      break;
    }
    case 3: {  // question
      bubble(dc);
      Pen p(dc, RGB(255, 255, 255), 3, 0, false);
      Arc(dc, 11, 5, 21, 14, 11, 10, 18, 13);
      MoveToEx(dc, 16, 13, nullptr);
      LineTo(dc, 16, 16);
      Pen q(dc, 0, 0, RGB(255, 255, 255));
      Ellipse(dc, 14, 17, 19, 21);
      break;
    }
    case 4: {  // two circular arrows
      Pen p(dc, RGB(30, 140, 60), 4, 0, false);
      // GDI draws arcs counter-clockwise by default, from the first radial point to the second:
      // this one runs from the right (26, 12) over the top to the upper left (8, 8), the next from
      // the left under the bottom to the lower right. The two triangles below are their arrow
      // heads.
      Arc(dc, 6, 6, 26, 26, 26, 12, 8, 8);
      Arc(dc, 6, 6, 26, 26, 6, 20, 24, 24);
      Pen q(dc, 0, 0, RGB(30, 140, 60));
      polygon(dc, {{2, 9}, {12, 9}, {7, 15}});
      polygon(dc, {{30, 23}, {20, 23}, {25, 17}});
      break;
    }
    case 5: {  // tick
      Pen p(dc, RGB(20, 110, 40), 1, RGB(40, 170, 70));
      Ellipse(dc, 2, 2, 30, 30);
      Pen q(dc, RGB(255, 255, 255), 4, 0, false);
      MoveToEx(dc, 9, 16, nullptr);
      LineTo(dc, 14, 21);
      LineTo(dc, 23, 10);
      break;
    }
    case 6: {  // key
      Pen p(dc, RGB(130, 90, 0), 1, RGB(220, 170, 30));
      Ellipse(dc, 2, 9, 16, 23);
      Rectangle(dc, 14, 14, 30, 18);
      Rectangle(dc, 22, 17, 25, 23);
      Rectangle(dc, 27, 17, 30, 25);
      // The hole of the key is filled with the mask colour, so the background shows through it.
      Pen q(dc, RGB(130, 90, 0), 1, kMaskColour);
      Ellipse(dc, 5, 13, 11, 19);
      break;
    }
    case 7: {  // USB symbol
      Pen p(dc, RGB(40, 40, 50), 3, 0, false);
      MoveToEx(dc, 16, 6, nullptr);
      LineTo(dc, 16, 27);
      MoveToEx(dc, 16, 20, nullptr);
      LineTo(dc, 9, 15);
      LineTo(dc, 9, 12);
      MoveToEx(dc, 16, 22, nullptr);
      LineTo(dc, 23, 17);
      LineTo(dc, 23, 14);
      Pen q(dc, 0, 0, RGB(40, 40, 50));
      polygon(dc, {{16, 1}, {20, 8}, {12, 8}});
      Ellipse(dc, 6, 8, 12, 14);
      Rectangle(dc, 20, 10, 26, 15);
      Ellipse(dc, 12, 25, 21, 31);
      break;
    }
    case 8: {  // floppy disk
      Pen p(dc, RGB(20, 40, 90), 1, RGB(40, 80, 170));
      polygon(dc, {{3, 3}, {26, 3}, {29, 6}, {29, 29}, {3, 29}});
      Pen q(dc, 0, 0, RGB(245, 245, 245));
      Rectangle(dc, 7, 17, 25, 29);
      Pen r(dc, 0, 0, RGB(190, 195, 205));
      Rectangle(dc, 9, 3, 22, 11);
      Pen s(dc, 0, 0, RGB(40, 80, 170));
      Rectangle(dc, 17, 4, 20, 10);
      break;
    }
  }
}

void drawCloseMark(HDC dc, int x, int y) {
  Pen p(dc, RGB(140, 0, 0), 1, RGB(215, 30, 30));
  RoundRect(dc, x, y, x + kCloseMark, y + kCloseMark, 5, 5);
  Pen q(dc, RGB(255, 255, 255), 2, 0, false);
  MoveToEx(dc, x + 4, y + 4, nullptr);
  LineTo(dc, x + 12, y + 12);
  MoveToEx(dc, x + 11, y + 4, nullptr);
  LineTo(dc, x + 3, y + 12);
}

}  // namespace

// The initialiser runs on the first call only; later calls return the same list, which is kept
// until the process ends. The order of adding makes the list index equal to the index given to
// drawPicture().
HIMAGELIST NotifyPictures() {
  static HIMAGELIST list = [] {
    HIMAGELIST l = ImageList_Create(kPictureSize, kPictureSize, ILC_COLOR24 | ILC_MASK,
                                    frontend::kNotifyPictures, 0);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    for (int i = 0; i < frontend::kNotifyPictures; ++i) {
      // Made to match the screen and not the memory context: a new memory context holds a
      // monochrome bitmap, and one made to match it would have no colours.
      HBITMAP bmp = CreateCompatibleBitmap(screen, kPictureSize, kPictureSize);
      HGDIOBJ old = SelectObject(dc, bmp);
      fillRect(dc, 0, 0, kPictureSize, kPictureSize, kMaskColour);
      drawPicture(dc, i);
      // The bitmap must leave the device context before the image list can read it. The list takes
      // a copy, so the bitmap is deleted right after.
      SelectObject(dc, old);
      ImageList_AddMasked(l, bmp, kMaskColour);
      DeleteObject(bmp);
    }
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return l;
  }();
  return list;
}

std::vector<TFormNotify*>& LiveNotifications() {
  static std::vector<TFormNotify*> live;
  return live;
}

// Works out the vertical places anew from the whole list, so it must run after every change to it:
// ShowNotification() calls it after adding, the destructor after removing.
void RestackNotifications() {
  const std::vector<TFormNotify*>& live = LiveNotifications();
  std::vector<int> heights, tops(live.size());
  for (TFormNotify* form : live) heights.push_back(form->Height);
  // The virtual screen may start above the primary monitor, at a negative y, so its origin counts
  // too: an origin of -200 and a height of 1280 give a bottom of 1080.
  const int bottom = GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  frontend::stackTops(bottom, heights.data(), heights.size(), tops.data());
  for (size_t i = 0; i < live.size(); ++i) {
    // SetWindowPos sets both coordinates at once; the current left edge is read so that it can be
    // passed back unchanged.
    RECT r{};
    GetWindowRect(live[i]->Handle, &r);
    SetWindowPos(live[i]->Handle, nullptr, r.left, tops[i], 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void ShowNotification(HWND owner, const std::string& title, const std::string& text, int32_t kind,
                      NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                      COLORREF colour, int alpha) {
  // From a successful construction on, the form belongs to its window and deletes itself on
  // WM_NCDESTROY. Only a form without a window is deleted here.
  auto* form = new TFormNotify(owner, title, text, kind, clickCallback, callbackData, durationMs,
                               colour, alpha);
  if (!form->Handle) {  // no window could be made: nothing to show
    delete form;
    return;
  }
  // Listed before restacking so that the new pop-up gets its place as well, and shown last so that
  // it first appears there.
  LiveNotifications().push_back(form);
  RestackNotifications();
  ShowWindow(form->Handle, SW_SHOWNOACTIVATE);
}

TFormNotify::TFormNotify(HWND owner, const std::string& title, const std::string& text, int32_t kind,
                         NotifyCallback clickCallback, uint32_t callbackData, int32_t durationMs,
                         COLORREF colour, int alpha)
    : clickCallback(clickCallback), callbackData(callbackData), title_(wide(title)), text_(wide(text)) {
  // The class is registered once per process. A failure is remembered too: later pop-ups then stop
  // here with a null Handle, which ShowNotification() tests.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_HAND);
    wc.lpszClassName = kNotifyClass;
    wc.lpfnWndProc = &FormWndProc<TFormNotify>;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return;
  Handle = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                           kNotifyClass, title_.c_str(), WS_POPUP, 0, 0, Width, Height, nullptr,
                           nullptr, GetModuleHandleW(nullptr), this);
  // FormWndProc has already set Handle on WM_NCCREATE, but the assignment above overwrites it with
  // the result. A creation that fails half-way therefore leaves null and not a dead window.
  if (!Handle) return;
  // From here on WM_NCDESTROY deletes the form; before this, its maker does.
  made_ = true;

  // Run-time layout, in this order.
  if (durationMs > 0) SetTimer(Handle, kLifeTimer, static_cast<UINT>(durationMs), nullptr);
  // The parameter hides the field of the same name, hence this->.
  this->kind = kind;
  imageIndex = frontend::imageIndexOfKind(kind);
  if (kind == frontend::kNotifyProgramIcon) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it cuts the path, so n == MAX_PATH counts as
    // a failure. The form owns the extracted icon and destroys it in its destructor; without one,
    // the picture at imageIndex is painted instead.
    if (n > 0 && n < MAX_PATH) appIconLoaded = ExtractIconExW(path, 0, &appIcon, nullptr, 1) > 0 && appIcon;
  }
  // Needs Handle, both texts and clickCallback in place, as it sizes the window from them.
  Layout(owner);

  Color = colour;
  topColour = colourOf(frontend::topColourOf(rgbOf(colour)));
  bottomColour = colourOf(frontend::bottomColourOf(rgbOf(colour)));
  AlphaBlend = true;
  // A layered window stays invisible until its attributes are set, so this must come before
  // ShowWindow. An alpha of 300 becomes 255, one of -5 becomes 0.
  setAlphaBlendValue(std::clamp(alpha, 0, 255));
}

// Sizes the window from the inside out. Example: a text of 200 x 26, a title of 80 x 16 and a
// close mark give rowW = 6 + 80 + 16 + 6 = 108 and rowH = 22, areaW = 216 and areaH = 37. With
// left = 48 the window is 48 + 216 + 5 = 269 wide and 5 + 22 + 37 + 5 = 69 high.
void TFormNotify::Layout(HWND owner) {
  const Block text = measure(text_, textFont());
  const Block title = measure(title_, titleFont());
  showTitle_ = title.height > 0;
  // The mark is shown only with a callback: it is then the way to close the pop-up without running
  // it. Without a callback a click anywhere just closes.
  showCloseMark_ = clickCallback != nullptr;
  const bool showRow = showTitle_ || showCloseMark_;

  // The smallest size at which the columns, their margins and minimums fit.
  int rowW = 0, rowH = 0;
  if (showRow) {
    rowW = 2 * kTitleMargin + (showTitle_ ? title.width : 0) +
           (showCloseMark_ ? kCloseMark + (showTitle_ ? 2 * kTitleMargin : 0) : 0);
    rowH = 2 * kTitleMargin + std::max(showTitle_ ? title.height : 0, showCloseMark_ ? kCloseMark : 0);
  }
  const int areaW = 2 * kTextMarginSide + text.width;
  const int areaH = kTextMarginTop + text.height + kTextMarginBottom;
  const int left = 2 * kPictureMargin + kPictureColumn;
  const int columnW = std::max(rowW, areaW) + kColumnPad;
  const int columnH = kColumnPad + rowH + areaH + kColumnPad;
  Width = left + columnW;
  // The picture column with its margins needs 48 pixels, so a short text can't make the window
  // lower than that.
  Height = std::max(2 * kPictureMargin + kPictureColumn, columnH);

  titleRect_ = {left + kTitleMargin, kColumnPad + kTitleMargin, left + kTitleMargin + title.width,
                kColumnPad + kTitleMargin + title.height};
  const int closeLeft = Width - kColumnPad - kTitleMargin - kCloseMark;
  closeRect_ = {closeLeft, kColumnPad + kTitleMargin, closeLeft + kCloseMark,
                kColumnPad + kTitleMargin + kCloseMark};
  // In the example above this is 56, 30 to 256, 56: exactly the measured 200 x 26, so DrawTextW
  // does not clip the text.
  textRect_ = {left + kTextMarginSide, kColumnPad + rowH + kTextMarginTop,
               Width - kColumnPad - kTextMarginSide, Height - kColumnPad - kTextMarginBottom};
  const int iconTop = kPictureMargin + (Height - 2 * kPictureMargin - kPictureSize) / 2;
  const int iconLeft = kPictureMargin + (kPictureColumn - kPictureSize) / 2;
  iconRect_ = {iconLeft, iconTop, iconLeft + kPictureSize, iconTop + kPictureSize};

  // The owner's monitor, or the first one, with its full bounds.
  HMONITOR monitor = owner ? MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY)
                           : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT bounds{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(monitor, &info)) bounds = info.rcMonitor;
  const frontend::Place at = frontend::firstPlace(bounds.left, bounds.top, bounds.right - bounds.left,
                                                  bounds.bottom - bounds.top, Width, Height);
  // The left edge set here stays; the top is replaced when ShowNotification() restacks.
  SetWindowPos(Handle, nullptr, at.left, at.top, Width, Height, SWP_NOZORDER | SWP_NOACTIVATE);

  // Rounded corners; a region that can't be made leaves the pop-up square.
  if (HRGN region = CreateRoundRectRgn(0, 0, Width, Height, frontend::kNotifyCorner,
                                       frontend::kNotifyCorner)) {
    // Once accepted, the region belongs to the system and must not be deleted; only a refused one
    // is still ours.
    if (!SetWindowRgn(Handle, region, TRUE)) DeleteObject(region);
  }
}

// Also runs for a form that never got a window: it is not in the list then, so remove() finds
// nothing to take out.
TFormNotify::~TFormNotify() {
  if (kind == frontend::kNotifyProgramIcon && appIconLoaded) {
    DestroyIcon(appIcon);
    appIconLoaded = false;
  }
  auto& live = LiveNotifications();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  RestackNotifications();
}

void TFormNotify::setAlphaBlendValue(int alpha) {
  AlphaBlendValue = alpha;
  SetLayeredWindowAttributes(Handle, 0, static_cast<BYTE>(AlphaBlend ? alpha : 255), LWA_ALPHA);
}

// The one way to close, for clicks, both timers and WM_CLOSE. The first request usually only
// starts the fade, whose ticks call it again. After FormClose() has run, closing_ keeps messages
// that arrive late from posting a second release.
void TFormNotify::Close() {
  if (closing_) return;
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (CanClose) FormClose();
}

// The fields can still be read after Close(), because it posts the release at most; the form is
// deleted when that message is handled, not inside this call.
void TFormNotify::onClick() {
  Close();
  if (clickCallback) clickCallback(callbackData);
}

void TFormNotify::Image1Click() { Close(); }
void TFormNotify::TimerTimer() { Close(); }

// Either sets the next alpha or asks again to close. FormCloseQuery() then decides from the alpha
// reached so far.
void TFormNotify::TimerCloseTimer() {
  const frontend::FadeTick tick = frontend::fadeTick(AlphaBlendValue);
  if (tick.close) Close();
  else setAlphaBlendValue(tick.alpha);
}

void TFormNotify::FormCloseQuery(bool& CanClose) {
  CanClose = frontend::closeGoesAhead(AlphaBlend, AlphaBlendValue);
  // Enabling an enabled timer changes nothing: a fade keeps its pace.
  if (!CanClose && !fading_) {
    // SetTimer on a running timer would restart its interval, so repeated close requests could
    // hold the fade back; the flag lets only the first one start it.
    fading_ = true;
    SetTimer(Handle, kCloseTimer, frontend::kFadeTickMs, nullptr);
  }
}

void TFormNotify::FormClose() {
  closing_ = true;
  // KillTimer does not take back a WM_TIMER already in the queue; closing_, set first, makes
  // Close() ignore such a late tick.
  KillTimer(Handle, kLifeTimer);
  KillTimer(Handle, kCloseTimer);
  ShowWindow(Handle, SW_HIDE);
  PostMessageW(Handle, kReleaseMsg, 0, 0);  // released once the close has completed
}

// Paints from back to front. The top band comes after the bottom one and so wins where both
// overlap, on a window lower than two bands.
void TFormNotify::PaintBox1Paint(HDC dc) {
  const int w = Width, h = Height;
  fillRect(dc, 0, 0, w, h, Color);
  PaintGradient(Color, bottomColour, dc, 0, h - frontend::kGradientBand, w, h);
  PaintGradient(topColour, Color, dc, 0, 0, w, frontend::kGradientBand);

  // pbIconPaint
  if (kind == frontend::kNotifyProgramIcon && appIconLoaded)
    DrawIconEx(dc, iconRect_.left, iconRect_.top, appIcon, kPictureSize, kPictureSize, 0, nullptr, DI_NORMAL);
  else
    ImageList_Draw(NotifyPictures(), imageIndex, dc, iconRect_.left, iconRect_.top, ILD_TRANSPARENT);

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colourOf(frontend::textColourOn(rgbOf(Color))));
  if (showTitle_) {
    HGDIOBJ old = SelectObject(dc, titleFont());
    RECT r = titleRect_;
    // DT_NOPREFIX shows an ampersand as it is. No word wrapping is asked for, so lines end only at
    // the text's own breaks and not at the edge of the rectangle.
    DrawTextW(dc, title_.c_str(), static_cast<int>(title_.size()), &r, DT_LEFT | DT_TOP | DT_NOPREFIX);
    SelectObject(dc, old);
  }
  if (showCloseMark_) drawCloseMark(dc, closeRect_.left, closeRect_.top);
  HGDIOBJ old = SelectObject(dc, textFont());
  RECT r = textRect_;
  DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &r, DT_LEFT | DT_TOP | DT_NOPREFIX);
  SelectObject(dc, old);
}

LRESULT TFormNotify::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // A copy, because the form may be deleted further down while the window's handle is still
  // needed.
  HWND hwnd = Handle;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      // Everything is drawn into a bitmap and copied in one go, so the gradient and text layers
      // are not seen building up.
      HDC mem = CreateCompatibleDC(dc);
      HBITMAP bmp = CreateCompatibleBitmap(dc, Width, Height);
      HGDIOBJ old = SelectObject(mem, bmp);
      PaintBox1Paint(mem);
      BitBlt(dc, 0, 0, Width, Height, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old);
      DeleteObject(bmp);
      DeleteDC(mem);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Tells the system that the background is done: WM_PAINT covers the whole area, and erasing
      // first would flicker.
      return 1;
    case WM_MOUSEACTIVATE:
      // The click still arrives, but the window the user works in keeps the focus.
      return MA_NOACTIVATE;
    case WM_LBUTTONUP: {
      // The casts to short keep the sign of the coordinates; LOWORD and HIWORD alone would make -1
      // into 65535.
      const POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      if (showCloseMark_ && PtInRect(&closeRect_, p)) Image1Click();
      else onClick();
      return 0;
    }
    case WM_TIMER:
      if (wParam == kLifeTimer) TimerTimer();
      else if (wParam == kCloseTimer) TimerCloseTimer();
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case kReleaseMsg:
      // Sends WM_NCDESTROY before it returns, which deletes the form; no field may be read after
      // this line.
      DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY:
      // The pop-up frees itself with its window; nothing of it is touched
      // after. A window that ends while it is being made is freed by its
      // maker, which sees no window.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      if (made_) delete this;
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace qiv::winui
