/*
 * Fetches localised texts through a library bound at run time, whose handle and entry points sit
 * in one process-wide record. loadTexts fills that record, openLanguage then picks the language
 * file, and closeTexts undoes both, after which loading can begin again. Message fetches share one
 * helper that turns an unloaded library or a null answer into an empty text.
 */
#include "frontend/texts.h"

#include <cstdio>
#include <cstring>

#include "port/port.h"

namespace qiv::frontend {
namespace {

using FirstInitFn = int (*)();
using GetLgFileFn = int (*)(char*);
using OpenFn = int (*)(const char*);
using CloseFn = int (*)();
using LoadMsgFn = const char* (*)(int);

// Invariant: loaded is true exactly when library is loaded and all five
// entry points are bound.
struct TextsLibrary {
  void* library = nullptr;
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

void forget(TextsLibrary& t) {
  if (t.library) port::unloadLibrary(t.library);
  // Also clears the entry points, which would otherwise point into unloaded code.
  t = TextsLibrary();
}

const char* rawMsg(int n) {
  TextsLibrary& t = texts();
  if (!t.loaded) return "";
  const char* text = t.loadMsg(n);
  return text ? text : "";
}

}  // namespace

std::string cutUtf8(const char* text, size_t limit) {
  size_t len = strnlen(text, limit + 1);
  if (len > limit) {
    // text[len] is the first byte dropped; while it is a continuation byte, the cut moves back to
    // the start of its character. With limit 4, "abc" plus a two-byte character is cut to "abc".
    len = limit;
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  }
  return std::string(text, len);
}

bool loadTexts(const char* path) {
  TextsLibrary& t = texts();
  if (t.loaded) return true;
  t.library = port::loadLibrary(path, nullptr, 0);
  if (!t.library) return false;
  t.firstInit = reinterpret_cast<FirstInitFn>(port::librarySymbol(t.library, "_TALVO_FirstInit"));
  t.getLgFile = reinterpret_cast<GetLgFileFn>(port::librarySymbol(t.library, "_TALVO_GetLgFile"));
  t.open = reinterpret_cast<OpenFn>(port::librarySymbol(t.library, "_TALVO_Open"));
  t.close = reinterpret_cast<CloseFn>(port::librarySymbol(t.library, "_TALVO_Close"));
  t.loadMsg = reinterpret_cast<LoadMsgFn>(port::librarySymbol(t.library, "_TALVO_LoadMsg"));
  if (!t.firstInit || !t.getLgFile || !t.open || !t.close || !t.loadMsg) {
    // A library without its full contract is no better than none.
    forget(t);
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
  // Keeps strlen inside the buffer even if the library filled its last byte.
  language[kNameBuffer - 1] = '\0';
  // 4 bytes of prefix, 251 of name, 4 of suffix and the terminator make exactly 260.
  if (strlen(language) <= kMaxLanguageName) {
    char fileName[kNameBuffer];
    int n = std::snprintf(fileName, sizeof fileName, "QIV_%s.dll", language);
    if (n > 0 && static_cast<size_t>(n) < sizeof fileName && t.open(fileName)) return true;
  }
  return t.open("QIV_english.dll") != 0;
}

std::string msgText(int n) { return rawMsg(n); }

// 257 bytes of text and two blanks make 259, leaving one for a terminator.
std::string framedMsgText(int n) { return " " + cutUtf8(rawMsg(n), kNameBuffer - 3) + " "; }

void closeTexts() {
  TextsLibrary& t = texts();
  if (!t.loaded) return;
  t.close();
  forget(t);
}

}  // namespace qiv::frontend
