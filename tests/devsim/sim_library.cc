#include "tests/devsim/sim_library.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace qiv::devsim::test {
namespace {

using F0 = int32_t (*)();
using F1 = int32_t (*)(uintptr_t);
using F2 = int32_t (*)(uintptr_t, uintptr_t);
using F3 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t);
using F4 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using F5 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using F6 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using F7 = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

// Inserting rdbuf() reads past the input stream's own state, so in.good() tells whether the source
// opened. Inserting nothing sets out's failbit, so an empty source counts as failure.
bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

}  // namespace

// Each step is guarded, so an object whose load() stopped halfway can be destroyed too. The files
// go before the directory because rmdir only removes an empty one.
SimLibrary::~SimLibrary() {
  if (lib_ != nullptr) dlclose(lib_);
  if (!libPath_.empty()) unlink(libPath_.c_str());
  if (!configPath_.empty()) unlink(configPath_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

bool SimLibrary::load(const char* configText, std::string* err, const char* configPath, ReplayAsk* ask) {
  char tmpl[] = "/tmp/qiv-devsim-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *err = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  libPath_ = dir_ + "/libdorudi.so";
  if (!copyFile(QIV_DEVSIM_LIBRARY, libPath_)) {
    *err = std::string("cannot copy ") + QIV_DEVSIM_LIBRARY;
    libPath_.clear();
    return false;
  }
  if (configText != nullptr) {
    configPath_ = dir_ + "/devsim.conf";
    std::ofstream(configPath_) << configText;
    setenv("QIV_DEVSIM_CONFIG", configPath_.c_str(), 1);
  } else if (configPath != nullptr) {
    setenv("QIV_DEVSIM_CONFIG", configPath, 1);
  } else {
    unsetenv("QIV_DEVSIM_CONFIG");
  }
  lib_ = dlopen(libPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib_ == nullptr) {
    *err = dlerror();
    return false;
  }
  for (size_t i = 0; i < kDeviceOrdinalCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "DORUDI_%u", kDeviceOrdinals[i].ordinal);
    entries_[kDeviceOrdinals[i].ordinal] = dlsym(lib_, name);
    if (entries_[kDeviceOrdinals[i].ordinal] == nullptr) {
      *err = std::string("missing ") + name;
      return false;
    }
  }
  if (ask != nullptr) {
    using Replay = int32_t (*)(const char*, double, int32_t, int32_t, char*, uint32_t);
    auto replay = reinterpret_cast<Replay>(dlsym(lib_, "qiv_devsim_replay"));
    if (replay == nullptr) {
      *err = "missing qiv_devsim_replay";
      return false;
    }
    char answer[4096] = "";
    ask->result = replay(ask->path.c_str(), ask->speed, ask->asFast, ask->loop, answer, sizeof answer);
    ask->answer = answer;
  }
  call(164, {});  // the first call reads the configuration
  unsetenv("QIV_DEVSIM_CONFIG");
  return true;
}

// Returns -12345 without entering the library when the ordinal has no entry or the argument count
// differs from deviceArgCount(), since the cast below must match the real signature.
int32_t SimLibrary::call(uint16_t ordinal, std::initializer_list<uintptr_t> args) {
  const uintptr_t* a = args.begin();
  void* e = ordinal <= kMaxOrdinal ? entries_[ordinal] : nullptr;
  if (e == nullptr || static_cast<int>(args.size()) != deviceArgCount(ordinal)) return -12345;
  switch (args.size()) {
    case 0: return reinterpret_cast<F0>(e)();
    case 1: return reinterpret_cast<F1>(e)(a[0]);
    case 2: return reinterpret_cast<F2>(e)(a[0], a[1]);
    case 3: return reinterpret_cast<F3>(e)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<F4>(e)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<F5>(e)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<F6>(e)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return reinterpret_cast<F7>(e)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    default: return -12345;
  }
}

std::string SimLibrary::lastError() {
  const char* text = nullptr;
  if (call(173, {addr(&text)}) != 1 || text == nullptr) return "<173 failed>";
  return text;
}

// Ordinal 177 fills four outputs, of which the last is returned; 0xFFFFFFFF means the call failed.
uint32_t SimLibrary::model(uint16_t card) {
  uint32_t v[4] = {0, 0, 0, 0};
  if (call(177, {card, addr(&v[0]), addr(&v[1]), addr(&v[2]), addr(&v[3])}) != 1) return 0xFFFFFFFF;
  return v[3];
}

}  // namespace qiv::devsim::test
