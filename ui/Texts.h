// The localised texts of the control panel, as Qt strings, over the shared
// binding (frontend/texts.h). Every caption and message comes
// by number (0 to 31) from the localisation library, which is loaded at run
// time, and from the language file it opens. Texts are fetched again on each
// use; nothing is cached. UI thread only.
#pragma once

#include <QString>

#include "frontend/texts.h"

namespace qiv {

// Fixed texts, shown before any language file is open.
using frontend::kLanguageFileError;
using frontend::kMessageCount;
using frontend::kNotificationTitle;
using frontend::kStartupErrorCaption;
using frontend::kTextsLibraryError;

// Loads the localisation library, binds its five entry points by name and
// calls its first initialisation. path: a library file, or nullptr for the
// one beside the program (through the loader's path when it is not there).
// False, with nothing left loaded, when the library can't be loaded or
// lacks one of the entry points; textsLoaded() tells which state holds.
// Once loaded, further calls return true and change nothing.
bool loadTexts(const char* path = nullptr);
bool textsLoaded();

// Opens the language file of the language the library reports, "QIV_%s.dll",
// else "QIV_english.dll". False when neither opens (or nothing is loaded).
bool openLanguage();

// Message n as the library gives it now; empty when nothing is loaded.
QString msgText(int n);

// Message n framed by one blank on each side, as group-box captions show it.
// The framed text is at most 259 bytes in UTF-8: a longer message is cut at
// a character boundary.
QString framedMsgText(int n);

// Closes the language file and releases the library, if loaded.
void closeTexts();

}  // namespace qiv
