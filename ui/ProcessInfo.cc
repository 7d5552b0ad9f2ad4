#include "ui/ProcessInfo.h"

#include "frontend/panel.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLibrary>
#include <QPainter>

#include <climits>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#if QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#endif

// Xlib last: its macros (None, Bool, Status ...) must not reach Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qiv {

QString programFileName(const QString& path) {
  return QString::fromStdString(frontend::programFileName(path.toStdString()));
}

QImage iconFromNetWmIcon(const unsigned long* items, size_t count) {
  // Pictures larger than this are not a window icon anyone draws at 16 x 16.
  constexpr unsigned long kMaxSide = 1024;
  const unsigned long* best = nullptr;
  unsigned long bestW = 0, bestH = 0;
  size_t i = 0;
  while (count - i >= 2) {
    const unsigned long w = items[i], h = items[i + 1];
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) break;
    const size_t pixels = static_cast<size_t>(w) * h;  // at most 2^20: no overflow
    if (pixels > count - i - 2) break;                  // truncated entry
    const unsigned long* data = items + i + 2;
    // The smallest picture of at least 16 x 16, else the largest one.
    const bool bigEnough = w >= 16 && h >= 16;
    const bool bestBigEnough = bestW >= 16 && bestH >= 16;
    if (!best || (bigEnough && (!bestBigEnough || w * h < bestW * bestH)) ||
        (!bigEnough && !bestBigEnough && w * h > bestW * bestH)) {
      best = data;
      bestW = w;
      bestH = h;
    }
    i += 2 + pixels;
  }
  if (!best) return QImage();
  QImage image(static_cast<int>(bestW), static_cast<int>(bestH), QImage::Format_ARGB32);
  for (unsigned long y = 0; y < bestH; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    for (unsigned long x = 0; x < bestW; ++x)
      line[x] = static_cast<QRgb>(best[y * bestW + x] & 0xFFFFFFFFu);
  }
  if (bestW == 16 && bestH == 16) return image;
  // Scaled into a 16 x 16 picture, centred, its proportions kept.
  QImage scaled = image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage square(16, 16, QImage::Format_ARGB32);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  painter.drawImage((16 - scaled.width()) / 2, (16 - scaled.height()) / 2, scaled);
  painter.end();
  return square;
}

namespace {

// The few Xlib entry points the window search needs, taken at run time from
// the library that the X11 platform plugin has already loaded.
struct Xlib {
  using GetWindowPropertyFn = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*,
                                      unsigned long*, unsigned long*, unsigned char**);
  using InternAtomFn = Atom (*)(Display*, const char*, Bool);
  using FreeFn = int (*)(void*);
  using QueryTreeFn = Status (*)(Display*, Window, Window*, Window*, Window**, unsigned int*);
  using DefaultRootWindowFn = Window (*)(Display*);
  using SetErrorHandlerFn = XErrorHandler (*)(XErrorHandler);
  using SyncFn = int (*)(Display*, Bool);

  QLibrary library{QStringLiteral("X11"), 6};
  GetWindowPropertyFn getWindowProperty = nullptr;
  InternAtomFn internAtom = nullptr;
  FreeFn free = nullptr;
  QueryTreeFn queryTree = nullptr;
  DefaultRootWindowFn defaultRootWindow = nullptr;
  SetErrorHandlerFn setErrorHandler = nullptr;
  SyncFn sync = nullptr;

  bool load() {
    if (!library.load()) return false;
    getWindowProperty = reinterpret_cast<GetWindowPropertyFn>(library.resolve("XGetWindowProperty"));
    internAtom = reinterpret_cast<InternAtomFn>(library.resolve("XInternAtom"));
    free = reinterpret_cast<FreeFn>(library.resolve("XFree"));
    queryTree = reinterpret_cast<QueryTreeFn>(library.resolve("XQueryTree"));
    defaultRootWindow = reinterpret_cast<DefaultRootWindowFn>(library.resolve("XDefaultRootWindow"));
    setErrorHandler = reinterpret_cast<SetErrorHandlerFn>(library.resolve("XSetErrorHandler"));
    sync = reinterpret_cast<SyncFn>(library.resolve("XSync"));
    return getWindowProperty && internAtom && free && queryTree && defaultRootWindow &&
           setErrorHandler && sync;
  }
};

// A window that vanishes between two requests answers BadWindow; the search
// treats that as "nothing there" instead of the default handler's exit.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Upper bounds, in 32-bit items, of what one property read may bring.
constexpr long kMaxTextItems = 1024;        // a title of up to 4096 bytes
constexpr long kMaxListItems = 16384;       // windows in a client list
constexpr long kMaxIconItems = 1L << 20;    // icon pictures

class X11Windows {
 public:
  // Uses the X11 platform plugin's own connection; nothing without one.
  bool attach() {
#if QT_CONFIG(xcb)
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    display_ = x11 ? x11->display() : nullptr;
    if (!display_ || !xlib_.load()) {
      display_ = nullptr;
      return false;
    }
    netClientList_ = xlib_.internAtom(display_, "_NET_CLIENT_LIST", False);
    netWmPid_ = xlib_.internAtom(display_, "_NET_WM_PID", False);
    netWmName_ = xlib_.internAtom(display_, "_NET_WM_NAME", False);
    netWmIcon_ = xlib_.internAtom(display_, "_NET_WM_ICON", False);
    utf8String_ = xlib_.internAtom(display_, "UTF8_STRING", False);
    return true;
#else
    return false;
#endif
  }

  bool firstWindow(uint32_t pid, QString* title, QImage* icon) {
    if (!display_) return false;
    XErrorHandler old = xlib_.setErrorHandler(ignoreXError);
    bool found = search(pid, title, icon);
    xlib_.sync(display_, False);
    xlib_.setErrorHandler(old);
    return found;
  }

 private:
  struct Property {
    Atom type = 0;
    int format = 0;
    std::vector<unsigned long> items;  // format 32: one per item
    QByteArray bytes;                  // format 8
  };

  bool read(Window w, Atom name, Atom type, long maxItems, Property* out) {
    Atom actualType = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (xlib_.getWindowProperty(display_, w, name, 0, maxItems, False, type, &actualType, &format,
                                &n, &after, &data) != Success) {
      return false;
    }
    bool ok = data != nullptr && actualType != 0 && n > 0;
    if (ok && format == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* p = reinterpret_cast<const unsigned long*>(data);
      out->items.assign(p, p + n);
    } else if (ok && format == 8) {
      out->bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n));
    } else {
      ok = false;
    }
    out->type = actualType;
    out->format = format;
    if (data) xlib_.free(data);
    return ok;
  }

  bool windowPid(Window w, uint32_t* pid) {
    Property p;
    if (!read(w, netWmPid_, XA_CARDINAL, 1, &p) || p.format != 32) return false;
    *pid = static_cast<uint32_t>(p.items[0]);
    return true;
  }

  // The window's title: _NET_WM_NAME in UTF-8, else WM_NAME.
  bool windowName(Window w, QString* title) {
    Property p;
    if (read(w, netWmName_, utf8String_, kMaxTextItems, &p) && p.format == 8) {
      *title = QString::fromUtf8(p.bytes);
      return true;
    }
    Property q;
    if (read(w, XA_WM_NAME, AnyPropertyType, kMaxTextItems, &q) && q.format == 8) {
      *title = q.type == utf8String_ ? QString::fromUtf8(q.bytes) : QString::fromLatin1(q.bytes);
      return true;
    }
    return false;
  }

  bool search(uint32_t pid, QString* title, QImage* icon) {
    const Window root = xlib_.defaultRootWindow(display_);
    std::vector<Window> windows;
    // The window manager's list of the windows it manages, oldest first;
    // without a manager, the root's children, bottom to top. Tray icons are
    // neither: a docked icon is a child of its tray.
    Property list;
    const bool managed = read(root, netClientList_, XA_WINDOW, kMaxListItems, &list) && list.format == 32;
    if (managed) {
      windows.assign(list.items.begin(), list.items.end());
    } else {
      Window rootOut = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (xlib_.queryTree(display_, root, &rootOut, &parent, &children, &n) && children) {
        windows.assign(children, children + n);
      }
      if (children) xlib_.free(children);
    }
    for (Window w : windows) {
      uint32_t owner = 0;
      if (!windowPid(w, &owner) || owner != pid) continue;
      QString name;
      const bool named = windowName(w, &name);
      // Without a manager the walk also meets the nameless helper windows
      // of toolkits, which are not the window a user knows the program by.
      if (!managed && !named) continue;
      *title = name;
      Property pic;
      *icon = read(w, netWmIcon_, XA_CARDINAL, kMaxIconItems, &pic) && pic.format == 32
                  ? iconFromNetWmIcon(pic.items.data(), pic.items.size())
                  : QImage();
      return true;
    }
    return false;
  }

  Xlib xlib_;
  Display* display_ = nullptr;
  Atom netClientList_ = 0, netWmPid_ = 0, netWmName_ = 0, netWmIcon_ = 0, utf8String_ = 0;
};

// pid as a /proc entry; 0 and values beyond pid_t are no process.
bool procPath(uint32_t pid, const char* leaf, char* out, size_t len) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  int n = std::snprintf(out, len, "/proc/%u/%s", pid, leaf);
  return n > 0 && static_cast<size_t>(n) < len;
}

class SystemProcessLookup : public ProcessLookup {
 public:
  bool load() override {
    char self[PATH_MAX];
    loaded_ = readlink("/proc/self/exe", self, sizeof self) > 0;
    return loaded_;
  }

  void release() override {
    loaded_ = false;
    windows_.reset();
    attachFailed_ = false;
  }

  bool openProcess(uint32_t pid) override {
    char path[64];
    struct stat st;
    return procPath(pid, "stat", path, sizeof path) && stat(path, &st) == 0;
  }

  bool programFile(uint32_t pid, QString* out) override {
    char link[64];
    char target[PATH_MAX];
    if (!loaded_ || !procPath(pid, "exe", link, sizeof link)) return false;
    ssize_t n = readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;  // unreadable or cut
    *out = QFile::decodeName(QByteArray(target, static_cast<qsizetype>(n)));
    return true;
  }

  bool firstWindow(uint32_t pid, QString* title, QImage* icon) override {
    if (!windows_) {
      windows_ = std::make_unique<X11Windows>();
      if (!windows_->attach()) attachFailed_ = true;
    }
    return !attachFailed_ && windows_->firstWindow(pid, title, icon);
  }

  QPixmap programIcon(const QString& programPath) override {
    const QString name = programFileName(programPath);
    if (name.isEmpty() || !QIcon::hasThemeIcon(name)) return QPixmap();
    return QIcon::fromTheme(name).pixmap(16, 16);
  }

 private:
  bool loaded_ = false;
  std::unique_ptr<X11Windows> windows_;
  bool attachFailed_ = false;
};

}  // namespace

std::unique_ptr<ProcessLookup> makeSystemProcessLookup() {
  return std::make_unique<SystemProcessLookup>();
}

}  // namespace qiv
