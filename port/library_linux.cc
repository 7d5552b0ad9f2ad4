// Shared libraries and the executable's own place, over the dynamic loader.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "port/port.h"

namespace qiv::port {

void* loadLibrary(const char* path, char* err, size_t errLen) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded afterwards.
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr && err != nullptr && errLen > 0) {
    const char* why = dlerror();
    std::snprintf(err, errLen, "%s", why ? why : "cannot be loaded");
  }
  return lib;
}

void* librarySymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : dlsym(library, name);
}

// Shared objects have no export ordinals.
void* librarySymbolByOrdinal(void*, uint16_t) { return nullptr; }

void unloadLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

bool libraryFileOf(const void* symbol, char* out, size_t len) {
  Dl_info info;
  // dladdr reports failure as 0; out is then left untouched.
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return false;
  std::snprintf(out, len, "%s", info.dli_fname);
  return true;
}

void executableDir(char* out, size_t len) {
  if (len == 0) return;
  // Every early return below leaves the empty string that means unknown.
  out[0] = '\0';
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  char* slash = std::strrchr(buf, '/');
  if (slash == nullptr) return;
  // Cuts just after the last slash: "/opt/app/server" becomes "/opt/app/".
  slash[1] = '\0';
  std::snprintf(out, len, "%s", buf);
}

}  // namespace qiv::port
