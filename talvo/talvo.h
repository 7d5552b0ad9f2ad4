// The localisation library: five entry points with C linkage that serve the
// 32 numbered texts of the server from a per-language text file.
//
// The server loads this library at run time and finds the entry points by
// their exported names ("_TALVO_FirstInit" ...); this header names them for
// code that links the library directly. Only one thread calls the library.
#pragma once

#ifdef _WIN32
// talvo.dll exports wrappers that carry the entry point names as C names
// (talvo.cc), which gives the same exported names on x86_64 and i686.
#define TALVO_API
#define TALVO_ENTRY(name)
#else
#define TALVO_API __attribute__((visibility("default")))
#define TALVO_ENTRY(name) __asm__("_TALVO_" name)
#endif

extern "C" {

// Resets the library: no language file is open. Returns 1.
TALVO_API int talvoFirstInit() TALVO_ENTRY("FirstInit");

// Writes the user's language as a lower-case English name ("english",
// "french", "german", ...) into buffer, which holds at least 260 bytes; the
// name is NUL-terminated and at most 251 characters long. Returns 1, or 0
// (writing nothing) when buffer is null.
TALVO_API int talvoGetLgFile(char* buffer) TALVO_ENTRY("GetLgFile");

// Opens a language file by its bare name ("QIV_english.dll"): the file read
// is the one of that name, its ".dll" ending replaced by ".txt", in the
// directory of this library. Returns 1 when the file holds all 32 texts of
// numbers 0 to 31 (and any of the later ones, 32 to 63, at most once each)
// and is now the open one; 0 otherwise, leaving the file open before unchanged.
TALVO_API int talvoOpen(const char* fileName) TALVO_ENTRY("Open");

// Forgets the open language file. Returns 1.
TALVO_API int talvoClose() TALVO_ENTRY("Close");

// The text of message n (0..63) of the open file, NUL-terminated UTF-8; an
// empty text when no file is open, n is out of range or the file lacks that
// later text. Never null. The text
// stays valid until the next talvoOpen or talvoClose.
TALVO_API const char* talvoLoadMsg(int n) TALVO_ENTRY("LoadMsg");
}
