// The device library binding: every ordinal the server calls, bound once at
// start-up, and one way to call an ordinal with its arguments.
//
// An argument is one pointer-wide slot: a 32-bit value (16- and 8-bit values
// travel in its low part) or an address inside the caller's request block.
// A result is a signed 32-bit device code; 1 means success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv {

using DevArg = uintptr_t;
constexpr int kMaxDeviceArgs = 7;

// Linux: the file the server loads: found beside the executable, else in the
// private library folder of an installed server (QIV_PRIVATE_LIBDIR, set by
// the build, relative to the executable's folder), else through the loader
// path. Each ordinal N is the exported entry point "DORUDI_N".
// Windows: DORUDI.DLL, imported statically by ordinal only (the import library
// is made from a .def of NONAME ordinals, cmake/dorudi_win32.cmake); the
// loader binds it before the server starts. Entry points use the standard
// calling convention there (stdcall on i686).
#ifdef _WIN32
constexpr const char* kDeviceLibraryFile = "DORUDI.DLL";
#else
constexpr const char* kDeviceLibraryFile = "libdorudi.so";
#endif
constexpr const char* kDeviceEntryPrefix = "DORUDI_";
#if defined(_WIN32) && defined(__i386__)
#define QIV_DEVCALL __stdcall
#else
#define QIV_DEVCALL
#endif

struct DeviceOrdinal {
  uint16_t ordinal;
  uint8_t argCount;
};

// Every ordinal the server calls, ascending, each once.
extern const DeviceOrdinal kDeviceOrdinals[];
extern const size_t kDeviceOrdinalCount;
constexpr uint16_t kMaxOrdinal = 299;

// Argument count of an ordinal, or -1 when the server never calls it.
int deviceArgCount(uint16_t ordinal);

#ifdef _WIN32
// The imported entry points, one per ordinal of the table (generated).
struct DeviceImport {
  uint16_t ordinal;
  void* entry;
};
extern const DeviceImport kDeviceImports[];
extern const size_t kDeviceImportCount;
#endif

// Loads the library (nullptr: the default file, beside the executable first)
// and binds every ordinal of the table. On failure writes a message that
// names what is missing into err and returns false; nothing stays bound.
// Windows: the imports are bound already; path must be nullptr.
bool bindDeviceLibrary(const char* path, char* err, size_t errLen);
bool deviceLibraryBound();
// The file actually loaded (empty before a successful bind).
const char* deviceLibraryPath();

// Calls one ordinal. n must equal the ordinal's argument count.
int32_t deviceCall(uint16_t ordinal, const DevArg* args, int n);

// Convenience for fixed argument lists.
template <typename... A>
inline int32_t device(uint16_t ordinal, A... a) {
  const DevArg args[sizeof...(A) > 0 ? sizeof...(A) : 1] = {static_cast<DevArg>(a)...};
  return deviceCall(ordinal, args, static_cast<int>(sizeof...(A)));
}
template <typename T>
inline DevArg addr(T* p) { return reinterpret_cast<DevArg>(p); }

// Tests replace the whole library with one function that sees every call.
using DeviceDispatch = int32_t (*)(uint16_t ordinal, const DevArg* args, int n);
void setDeviceDispatch(DeviceDispatch fn);  // nullptr restores the bound library

// Ordinals with a role of their own.
enum : uint16_t {
  ORD_LAST_ERROR_TEXT = 173,
  ORD_CARD_PREPARE = 179,
  ORD_CARD_OPEN = 181,
  ORD_CARD_INFO = 177,
  ORD_CARD_CLOSE = 161,
  ORD_CARD_EVENT_REGISTER = 264,
};

}  // namespace qiv
