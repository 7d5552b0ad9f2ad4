// What the control panel learns about a client process: whether it still
// runs, its program file, the title and icon of its first top-level window,
// and an icon for its program. Every look-up may fail; the client list then
// shows placeholders. The panel reaches them through ProcessLookup, so tests
// can put scripted processes in place of the system's. UI thread only.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <memory>

namespace qiv {

class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;

  // Prepares the program-file look-ups (on Linux: /proc must be readable).
  // False when they are unavailable: programFile() is then never asked.
  virtual bool load() = 0;
  // Undoes load() and lets go of anything the look-ups hold (a display
  // connection, for one). Harmless when nothing is loaded.
  virtual void release() = 0;

  // True while process pid runs and may be looked at.
  virtual bool openProcess(uint32_t pid) = 0;
  // Full path of the process's program file; false when it can't be read.
  virtual bool programFile(uint32_t pid, QString* path) = 0;
  // The process's first top-level window: its title, and its own icon when
  // it has one (else a null image). False when the process has no window or
  // no window system can be asked.
  virtual bool firstWindow(uint32_t pid, QString* title, QImage* icon) = 0;
  // An icon for a program from the icon theme, by the program's file name;
  // a null pixmap when there is none.
  virtual QPixmap programIcon(const QString& programPath) = 0;
};

// The system's look-ups: /proc for processes and program files, the X11
// window manager's client list (or, without one, the top-level windows) for
// windows. Windows are looked for only when the application runs on X11.
std::unique_ptr<ProcessLookup> makeSystemProcessLookup();

// The last component of a program path ("/usr/bin/app" gives "app").
QString programFileName(const QString& path);

// Picks the picture closest to 16 x 16 from a _NET_WM_ICON value (width,
// height, then width * height ARGB pixels, repeated; one value per item) and
// scales it to 16 x 16. Malformed or truncated entries end the walk; a null
// image when none is usable.
QImage iconFromNetWmIcon(const unsigned long* items, size_t count);

}  // namespace qiv
