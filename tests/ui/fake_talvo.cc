// A scripted localisation library for the binding's tests. It exports the
// five entry points (all but "_TALVO_LoadMsg" when built with
// FAKE_TALVO_WITHOUT_LOADMSG) and a few controls the tests reach by name.
#include <cstring>
#include <string>

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {
std::string language = "english";  // what GetLgFile writes, up to 260 bytes
bool unterminated = false;         // write 260 bytes of language, no NUL
std::string message = "text";
bool nullMessage = false;
std::string askedNames;            // every name Open was given, '|'-separated
std::string acceptedName = "QIV_english.dll";
int firstInits = 0, closes = 0, loadMsgs = 0;
}  // namespace

FAKE_API int fakeFirstInit() __asm__("_TALVO_FirstInit");
FAKE_API int fakeGetLgFile(char* buffer) __asm__("_TALVO_GetLgFile");
FAKE_API int fakeOpen(const char* name) __asm__("_TALVO_Open");
FAKE_API int fakeClose() __asm__("_TALVO_Close");

int fakeFirstInit() { return ++firstInits; }

int fakeGetLgFile(char* buffer) {
  if (unterminated) {
    std::memset(buffer, 'x', 260);
    return 1;
  }
  std::memcpy(buffer, language.c_str(), language.size() + 1);
  return 1;
}

int fakeOpen(const char* name) {
  if (!askedNames.empty()) askedNames += '|';
  askedNames += name;
  return name == acceptedName || std::strcmp(name, "QIV_english.dll") == 0;
}

int fakeClose() { return ++closes; }

#ifndef FAKE_TALVO_WITHOUT_LOADMSG
FAKE_API const char* fakeLoadMsg(int n) __asm__("_TALVO_LoadMsg");
const char* fakeLoadMsg(int) {
  ++loadMsgs;
  return nullMessage ? nullptr : message.c_str();
}
#endif

// Controls.
FAKE_API void fakeSetLanguage(const char* name, bool withoutNul) {
  language = name;
  unterminated = withoutNul;
}
FAKE_API void fakeSetMessage(const char* text) {
  nullMessage = text == nullptr;
  message = text ? text : "";
}
FAKE_API void fakeAccept(const char* name) { acceptedName = name; }
FAKE_API const char* fakeAskedNames() { return askedNames.c_str(); }
FAKE_API int fakeCount(const char* what) {
  std::string w = what;
  return w == "firstInit" ? firstInits : w == "close" ? closes : w == "loadMsg" ? loadMsgs : -1;
}
FAKE_API void fakeReset() {
  language = "english";
  unterminated = false;
  message = "text";
  nullMessage = false;
  askedNames.clear();
  acceptedName = "QIV_english.dll";
  firstInits = closes = loadMsgs = 0;
}
