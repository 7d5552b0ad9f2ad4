#include "ui/Texts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

#include <cstdio>
#include <cstring>

namespace qiv {
namespace {

// Buffers of the library's calling contract.
constexpr size_t kNameBuffer = 260;      // language name, file name, framed caption
constexpr size_t kMaxLanguageName = 251; // so that "QIV_%s.dll" fits kNameBuffer

using FirstInitFn = int (*)();
using GetLgFileFn = int (*)(char*);
using OpenFn = int (*)(const char*);
using CloseFn = int (*)();
using LoadMsgFn = const char* (*)(int);

// Invariant: loaded is true exactly when library is loaded and all five
// entry points are bound.
struct TextsLibrary {
  QLibrary library;
  FirstInitFn firstInit = nullptr;
  GetLgFileFn getLgFile = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  LoadMsgFn loadMsg = nullptr;
  bool loaded = false;
};

TextsLibrary& texts() {
  static TextsLibrary t;
  return t;
}

QString defaultLibraryPath() {
  const QString file = QStringLiteral(QIV_TALVO_FILE);
  if (QCoreApplication::instance()) {
    QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + file;
    if (QFileInfo::exists(beside)) return beside;
    // An installed program keeps it in its private library folder.
    QString installed = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                        QStringLiteral(QIV_PRIVATE_LIBDIR) + file;
    if (QFileInfo::exists(installed)) return installed;
  }
  return file;
}

// The first `limit` bytes of a UTF-8 text at most, never splitting a character.
QByteArray cutUtf8(const char* text, size_t limit) {
  size_t len = strnlen(text, limit + 1);
  if (len > limit) {
    len = limit;
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  }
  return QByteArray(text, static_cast<qsizetype>(len));
}

const char* rawMsg(int n) {
  TextsLibrary& t = texts();
  if (!t.loaded) return "";
  const char* text = t.loadMsg(n);
  return text ? text : "";
}

}  // namespace

bool loadTexts(const char* path) {
  TextsLibrary& t = texts();
  if (t.loaded) return true;
  t.library.setFileName(path ? QString::fromLocal8Bit(path) : defaultLibraryPath());
  if (!t.library.load()) return false;

  t.firstInit = reinterpret_cast<FirstInitFn>(t.library.resolve("_TALVO_FirstInit"));
  t.getLgFile = reinterpret_cast<GetLgFileFn>(t.library.resolve("_TALVO_GetLgFile"));
  t.open = reinterpret_cast<OpenFn>(t.library.resolve("_TALVO_Open"));
  t.close = reinterpret_cast<CloseFn>(t.library.resolve("_TALVO_Close"));
  t.loadMsg = reinterpret_cast<LoadMsgFn>(t.library.resolve("_TALVO_LoadMsg"));
  if (!t.firstInit || !t.getLgFile || !t.open || !t.close || !t.loadMsg) {
    // A library without its full contract is no better than none.
    t.library.unload();
    t.firstInit = nullptr;
    t.getLgFile = nullptr;
    t.open = nullptr;
    t.close = nullptr;
    t.loadMsg = nullptr;
    return false;
  }
  t.firstInit();
  t.loaded = true;
  return true;
}

bool textsLoaded() { return texts().loaded; }

bool openLanguage() {
  TextsLibrary& t = texts();
  if (!t.loaded) return false;

  char language[kNameBuffer] = {};
  t.getLgFile(language);
  language[kNameBuffer - 1] = '\0';
  // A name longer than the contract allows is not tried: the English file is.
  if (strlen(language) <= kMaxLanguageName) {
    char fileName[kNameBuffer];
    int n = std::snprintf(fileName, sizeof fileName, "QIV_%s.dll", language);
    if (n > 0 && static_cast<size_t>(n) < sizeof fileName && t.open(fileName)) return true;
  }
  return t.open("QIV_english.dll") != 0;
}

QString msgText(int n) { return QString::fromUtf8(rawMsg(n)); }

QString framedMsgText(int n) {
  QByteArray framed = " " + cutUtf8(rawMsg(n), kNameBuffer - 3) + " ";
  return QString::fromUtf8(framed);
}

void closeTexts() {
  TextsLibrary& t = texts();
  if (!t.loaded) return;
  t.close();
  t.library.unload();
  t.loaded = false;
  t.firstInit = nullptr;
  t.getLgFile = nullptr;
  t.open = nullptr;
  t.close = nullptr;
  t.loadMsg = nullptr;
}

}  // namespace qiv
