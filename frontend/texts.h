// The localised texts of the desktop program, shared by its front-ends.
// Every caption and message comes by number (0 to 32) from the localisation
// library, loaded at run time, and from the language file it opens. Texts
// are fetched again on each use; nothing is cached. Texts are UTF-8 as the
// library gives them. UI thread only.
#pragma once

#include <cstddef>
#include <string>

namespace qiv::frontend {

// Fixed texts, shown before any language file is open.
inline constexpr char kTextsLibraryError[] = "Can not load talvo.dll library file !";
inline constexpr char kLanguageFileError[] = "Can not load the language file !";
inline constexpr char kStartupErrorCaption[] = "ERROR";
inline constexpr char kNotificationTitle[] = "QivServer";
// Message 32 came later than the others: a language file made before it
// lacks it, and the program then shows this text in its place.
inline constexpr char kResumedFallback[] = "program(s) resumed their session after the server restarted.";

inline constexpr int kMessageCount = 33;
// Buffers of the library's calling contract.
inline constexpr size_t kNameBuffer = 260;       // language name, file name, framed caption
inline constexpr size_t kMaxLanguageName = 251;  // so that "QIV_%s.dll" fits kNameBuffer

// Message numbers of the texts the program shows.
enum Msg {
  kMsgBrokerFailed = 0,
  kMsgErrorCaption = 1,
  kMsgShowPanel = 2,
  kMsgStopServer = 3,
  kMsgClose = 4,
  kMsgPageMain = 5,
  kMsgPageDetails = 6,
  kMsgAnnounceFailed = 7,
  kMsgPageAbout = 8,
  kMsgGroupInfos = 9,
  kMsgClientCounter = 10,
  kMsgCardCounter = 11,
  kMsgGroupApps = 12,
  kMsgColumnTitle = 13,
  kMsgGroupSupport = 14,
  kMsgSupportFirst = 15,  // 15 to 20: the six support lines
  kMsgCaption = 21,
  kMsgStopQuestion = 22,
  kMsgStopCaption = 23,
  kMsgTipCount = 24,
  kMsgColumnProgram = 25,
  kMsgColumnCard = 26,
  kMsgStarted = 27,
  kMsgClientsRose = 28,
  kMsgClientsFell = 29,
  kMsgCardsRose = 30,
  kMsgCardsFell = 31,
  kMsgResumed = 32,  // after the count of programs that resumed their session here
};

// Loads the localisation library (a path, or a bare file name for the
// loader's search), binds its five entry points by name and calls its first
// initialisation. False, with nothing left loaded, when the library can't
// be loaded or lacks one of the entry points. Once loaded, further calls
// return true and change nothing.
bool loadTexts(const char* path);
bool textsLoaded();

// Opens the language file of the language the library reports, "QIV_%s.dll",
// else "QIV_english.dll". False when neither opens (or nothing is loaded).
// A reported name longer than the contract allows is not tried.
bool openLanguage();

// Message n as the library gives it now; "" when nothing is loaded.
std::string msgText(int n);

// Message n framed by one blank on each side, as group-box captions show
// it; at most kNameBuffer - 1 bytes, a longer message cut at a character
// boundary.
std::string framedMsgText(int n);

// Closes the language file and releases the library, if loaded.
void closeTexts();

// The first `limit` bytes of a UTF-8 text at most, never splitting a character.
std::string cutUtf8(const char* text, size_t limit);

}  // namespace qiv::frontend
