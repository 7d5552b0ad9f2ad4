// The localisation library. State: the texts of the open language file, or
// none. Language files sit beside the library itself; see docs/texts.md for
// their format.
#include "talvo/talvo.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Numbers 0 to 31 are the texts every file holds; 32 up to kMessageCount - 1
// are texts added since, which a file may hold (an older file reads them as
// empty texts, and the program uses its own fallback).
constexpr int kRequiredMessages = 32;
constexpr int kMessageCount = 64;
constexpr size_t kLanguageBuffer = 260;   // the caller's buffer
constexpr size_t kMaxLanguageName = 251;  // so "QIV_%s.dll" fits 260 bytes
constexpr long kMaxFileSize = 64 * 1024;

using Texts = std::array<std::string, kMessageCount>;

// Invariant: `open` is true exactly when `texts` holds a complete file.
struct State {
  bool open = false;
  Texts texts;
};
State& state() {
  static State s;
  return s;
}

struct Language {
  const char* code;  // ISO 639-1
  const char* name;
};
constexpr Language kLanguages[] = {
    {"en", "english"},  {"fr", "french"},     {"de", "german"},    {"es", "spanish"},
    {"it", "italian"},  {"nl", "dutch"},      {"pt", "portuguese"}, {"sv", "swedish"},
    {"da", "danish"},   {"fi", "finnish"},    {"nb", "norwegian"}, {"nn", "norwegian"},
    {"no", "norwegian"}, {"pl", "polish"},    {"cs", "czech"},     {"hu", "hungarian"},
    {"ru", "russian"},  {"ja", "japanese"},   {"zh", "chinese"},   {"ko", "korean"},
};

// The language of a locale value such as "fr_FR.UTF-8" or "de_DE@euro":
// the letters before '_', '.', '@'. Unknown codes, "C" and "POSIX" give
// English.
const char* languageOfLocale(const char* locale) {
  std::string_view v = locale ? locale : "";
  v = v.substr(0, v.find_first_of("_.@"));
  for (const Language& l : kLanguages)
    if (v == l.code) return l.name;
  return "english";
}

// The locale value that decides the language of messages, as the C library
// chooses it: LC_ALL, then LC_MESSAGES, then LANG; the first one set and
// not empty. On Windows, where these are rarely set, the user's language
// ("fr", ...) when none of them is.
const char* messagesLocale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
#ifdef _WIN32
  static char code[16];
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, code, sizeof code) > 0) return code;
#endif
  return "";
}

// One text: everything after the number and its separating blanks, with
// "\n" standing for a line feed and "\\" for a backslash.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == '\\')) {
      out += raw[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Parses a whole file. Every number 0..31 must appear exactly once; a later
// one (32..63) at most once.
bool parse(std::string_view data, Texts& texts) {
  std::array<bool, kMessageCount> seen{};
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;  // blank line or comment

    int n = 0;
    size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
      n = n * 10 + (line[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || n >= kMessageCount || seen[n]) return false;
    if (i < line.size() && !isBlank(line[i])) return false;  // "12x" or a 4-digit number
    while (i < line.size() && isBlank(line[i])) ++i;
    texts[n] = unescape(line.substr(i));
    seen[n] = true;
  }
  for (int n = 0; n < kRequiredMessages; ++n)
    if (!seen[n]) return false;
  return true;
}

// The directory this library was loaded from, with a trailing separator.
#ifdef _WIN32
std::string libraryDirectory() {
  HMODULE self = nullptr;
  char path[MAX_PATH];
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&talvoOpen), &self))
    return ".\\";
  DWORD n = GetModuleFileNameA(self, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".\\";
  std::string dir(path, n);
  size_t sep = dir.find_last_of("\\/");
  return sep == std::string::npos ? ".\\" : dir.substr(0, sep + 1);
}
#else
std::string libraryDirectory() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&talvoOpen), &info) || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}
#endif

// A bare language file name: no directory part, not "." or "..", ending
// in ".dll". Anything else could reach a file outside the library's folder.
bool isBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name.size() > 4 && name.substr(name.size() - 4) == ".dll";
}

bool readFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  bool ok = true;
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + got > static_cast<size_t>(kMaxFileSize)) {
      ok = false;
      break;
    }
    out.append(buf, got);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

}  // namespace

extern "C" {

int talvoFirstInit() {
  talvoClose();
  return 1;
}

int talvoGetLgFile(char* buffer) {
  if (!buffer) return 0;
  const char* name = languageOfLocale(messagesLocale());
  size_t len = std::strlen(name);
  static_assert(kMaxLanguageName < kLanguageBuffer);
  if (len > kMaxLanguageName) len = kMaxLanguageName;  // no table name is this long
  std::memcpy(buffer, name, len);
  buffer[len] = '\0';
  return 1;
}

int talvoOpen(const char* fileName) {
  if (!fileName) return 0;
  std::string_view name(fileName, strnlen(fileName, kLanguageBuffer));
  if (name.size() >= kLanguageBuffer || !isBareFileName(name)) return 0;

  std::string path = libraryDirectory();
  path.append(name.substr(0, name.size() - 4)).append(".txt");
  std::string data;
  Texts texts;
  if (!readFile(path, data) || !parse(data, texts)) return 0;

  State& s = state();
  s.texts = std::move(texts);
  s.open = true;
  return 1;
}

int talvoClose() {
  State& s = state();
  s.open = false;
  s.texts = Texts();
  return 1;
}

const char* talvoLoadMsg(int n) {
  const State& s = state();
  if (!s.open || n < 0 || n >= kMessageCount) return "";
  return s.texts[n].c_str();
}

}  // extern "C"

#ifdef _WIN32
// The exported entry points under their exact names (C calling convention).
extern "C" {
__declspec(dllexport) int _TALVO_FirstInit() { return talvoFirstInit(); }
__declspec(dllexport) int _TALVO_GetLgFile(char* buffer) { return talvoGetLgFile(buffer); }
__declspec(dllexport) int _TALVO_Open(const char* fileName) { return talvoOpen(fileName); }
__declspec(dllexport) int _TALVO_Close() { return talvoClose(); }
__declspec(dllexport) const char* _TALVO_LoadMsg(int n) { return talvoLoadMsg(n); }
}
#endif
