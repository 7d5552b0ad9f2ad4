// Binds the device library by ordinal and calls it.
//
// Invariant: while bound, g_entries[o] is non-null exactly for the ordinals of
// kDeviceOrdinals; deviceCall never calls through a null entry.
#include "core/devicelib/devicelib.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "port/port.h"

namespace qiv {
namespace {

#ifndef QIV_PRIVATE_LIBDIR
// The trailing slash is needed: bindDeviceLibrary joins the executable's folder, this value and
// the file name without adding a separator, so a build that sets its own value has to end it with
// one.
#define QIV_PRIVATE_LIBDIR "../lib/qivserver/"
#endif
// Where an installed server keeps the device library, from its own folder.
constexpr const char* kPrivateLibraryDir = QIV_PRIVATE_LIBDIR;

using Entry = void*;
// Indexed by the ordinal itself, hence the extra slot. Ordinals missing from the table keep a null
// entry: the table goes from 12 to 14, so slot 13 stays null and a call of 13 gives kNotCallable.
Entry g_entries[kMaxOrdinal + 1];
// An unbound slot holds 0 here, which is also the true count of ordinals such as 164, so a count
// of 0 does not show whether an ordinal is bound. The null test on g_entries does that.
int8_t g_argCounts[kMaxOrdinal + 1];  // of the bound entries
void* g_library = nullptr;
char g_path[600];  // as long as a candidate path
// While non-null, this function takes the calls in place of the bound entries. The release store
// and acquire load let a thread that sees the pointer also see what was written before it was set.
std::atomic<DeviceDispatch> g_dispatch{nullptr};

using F0 = int32_t(QIV_DEVCALL*)();
using F1 = int32_t(QIV_DEVCALL*)(DevArg);
using F2 = int32_t(QIV_DEVCALL*)(DevArg, DevArg);
using F3 = int32_t(QIV_DEVCALL*)(DevArg, DevArg, DevArg);
using F4 = int32_t(QIV_DEVCALL*)(DevArg, DevArg, DevArg, DevArg);
using F5 = int32_t(QIV_DEVCALL*)(DevArg, DevArg, DevArg, DevArg, DevArg);
using F6 = int32_t(QIV_DEVCALL*)(DevArg, DevArg, DevArg, DevArg, DevArg, DevArg);
using F7 = int32_t(QIV_DEVCALL*)(DevArg, DevArg, DevArg, DevArg, DevArg, DevArg, DevArg);

// Answer of a call the library cannot take (not bound, or a wrong argument
// count): never 1, so no caller mistakes it for success.
constexpr int32_t kNotCallable = -1;

int32_t callBound(uint16_t ordinal, const DevArg* a, int n) {
  // The range test has to come first, since a uint16_t can reach 65535 while the arrays end at
  // 299. The count must match exactly: under stdcall the callee pops its own arguments, so a wrong
  // count would unbalance the stack.
  if (ordinal > kMaxOrdinal || g_entries[ordinal] == nullptr || n != g_argCounts[ordinal])
    return kNotCallable;
  Entry e = g_entries[ordinal];
  // The entry is cast to the function type of its argument count. The cases reach 7 because that
  // is the largest count in the table (ordinal 191).
  switch (n) {
    case 0: return reinterpret_cast<F0>(e)();
    case 1: return reinterpret_cast<F1>(e)(a[0]);
    case 2: return reinterpret_cast<F2>(e)(a[0], a[1]);
    case 3: return reinterpret_cast<F3>(e)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<F4>(e)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<F5>(e)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<F6>(e)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return reinterpret_cast<F7>(e)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    default: return kNotCallable;
  }
}

}  // namespace

#ifdef _WIN32
bool bindDeviceLibrary(const char* path, char* err, size_t errLen) {
  if (path != nullptr) {
    std::snprintf(err, errLen, "the device library is imported at link time here; no path can be given");
    return false;
  }
  Entry found[kMaxOrdinal + 1] = {};
  for (size_t i = 0; i < kDeviceImportCount; ++i)
    if (kDeviceImports[i].ordinal <= kMaxOrdinal) found[kDeviceImports[i].ordinal] = kDeviceImports[i].entry;
  // The whole table is checked against the local array before a global is written, so a missing
  // import leaves the earlier state as it was.
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i) {
    if (found[kDeviceOrdinals[i].ordinal] == nullptr) {
      std::snprintf(err, errLen, "%s: ordinal %u is not imported", kDeviceLibraryFile,
                    kDeviceOrdinals[i].ordinal);
      return false;
    }
  }
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i)
    g_argCounts[kDeviceOrdinals[i].ordinal] = static_cast<int8_t>(kDeviceOrdinals[i].argCount);
  std::memcpy(g_entries, found, sizeof g_entries);
  // There is no handle to keep here, so the first ordinal's entry serves as the non-null mark that
  // deviceLibraryBound tests.
  g_library = found[kDeviceOrdinals[0].ordinal];
  // The file the loader bound: loading it again only takes a reference.
  void* lib = port::loadLibrary(kDeviceLibraryFile, nullptr, 0);
  void* first = port::librarySymbolByOrdinal(lib, kDeviceOrdinals[0].ordinal);
  if (first == nullptr || !port::libraryFileOf(first, g_path, sizeof g_path))
    std::snprintf(g_path, sizeof g_path, "%s", kDeviceLibraryFile);
  return true;
}
#else
bool bindDeviceLibrary(const char* path, char* err, size_t errLen) {
  char candidate[600];
  char why[400] = "not found";
  void* lib = nullptr;
  if (path != nullptr) {
    std::snprintf(candidate, sizeof candidate, "%s", path);
    lib = port::loadLibrary(candidate, why, sizeof why);
  } else {
    char dir[512];
    port::executableDir(dir, sizeof dir);
    std::snprintf(candidate, sizeof candidate, "%s%s", dir, kDeviceLibraryFile);
    lib = port::loadLibrary(candidate, why, sizeof why);
    // With an empty dir the private folder would be taken relative to the working directory, so
    // that step is skipped.
    if (lib == nullptr && dir[0] != '\0') {  // then the installed programs' private folder
      std::snprintf(candidate, sizeof candidate, "%s%s%s", dir, kPrivateLibraryDir, kDeviceLibraryFile);
      lib = port::loadLibrary(candidate, why, sizeof why);
    }
    if (lib == nullptr) {  // then the loader path
      std::snprintf(candidate, sizeof candidate, "%s", kDeviceLibraryFile);
      lib = port::loadLibrary(candidate, why, sizeof why);
    }
  }
  if (lib == nullptr) {
    std::snprintf(err, errLen, "cannot load the device library %s: %s", candidate, why);
    return false;
  }
  Entry found[kMaxOrdinal + 1] = {};
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%u", kDeviceEntryPrefix, kDeviceOrdinals[i].ordinal);
    void* sym = port::librarySymbol(lib, name);
    if (sym == nullptr) {
      std::snprintf(err, errLen, "the device library %s has no entry point %s (ordinal %u)",
                    candidate, name, kDeviceOrdinals[i].ordinal);
      // Nothing global has been written yet, so dropping the library is all the undoing this
      // failure needs.
      port::unloadLibrary(lib);
      return false;
    }
    found[kDeviceOrdinals[i].ordinal] = sym;
  }
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i)
    g_argCounts[kDeviceOrdinals[i].ordinal] = static_cast<int8_t>(kDeviceOrdinals[i].argCount);
  std::memcpy(g_entries, found, sizeof g_entries);
  g_library = lib;
  if (!port::libraryFileOf(found[kDeviceOrdinals[0].ordinal], g_path, sizeof g_path))
    std::snprintf(g_path, sizeof g_path, "%s", candidate);
  return true;
}
#endif

bool deviceLibraryBound() { return g_library != nullptr; }
const char* deviceLibraryPath() { return g_path; }

// A dispatch function is asked before any check, so it also receives calls for unbound ordinals
// and wrong argument counts.
int32_t deviceCall(uint16_t ordinal, const DevArg* args, int n) {
  DeviceDispatch d = g_dispatch.load(std::memory_order_acquire);
  if (d != nullptr) return d(ordinal, args, n);
  return callBound(ordinal, args, n);
}

void setDeviceDispatch(DeviceDispatch fn) { g_dispatch.store(fn, std::memory_order_release); }

}  // namespace qiv
