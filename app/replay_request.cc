// qivserverd --replay: the request to the simulated device library
// (app/replay_request.h).
#include "app/replay_request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <direct.h>
#else
#include <unistd.h>
#endif

#include "core/devicelib/devicelib.h"
#include "devsim/replay_entry.h"
#include "port/port.h"

namespace qiv::app {
namespace {

constexpr double kMinSpeed = 0.001;  // as the library takes it (devsim/replay_entry.h)
constexpr double kMaxSpeed = 1000.0;

// The file as the library will open it, whatever its own current folder.
std::string absolute(const std::string& file) {
#ifdef _WIN32
  char full[4096];
  if (_fullpath(full, file.c_str(), sizeof full) != nullptr) return full;
  return file;
#else
  if (!file.empty() && file[0] == '/') return file;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return file;
  return std::string(cwd) + "/" + file;
#endif
}

}  // namespace

bool parseReplaySpeed(const char* text, double* speed) {
  if (text == nullptr) return false;
  const char* s = text;
  double* out = speed;
  // Digits with at most one '.', read by hand: strtod would follow the
  // locale's decimal point (the desktop program sets the user's locale).
  double v = 0, scale = 1;
  bool point = false, digits = false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == '.' && !point) {
      point = true;
    } else if (*p >= '0' && *p <= '9') {
      if (point) scale /= 10;
      v = v * (point ? 1 : 10) + (point ? (*p - '0') * scale : (*p - '0'));
      digits = true;
      if (v > 1e9) return false;
    } else {
      return false;
    }
  }
  if (!digits || v < kMinSpeed || v > kMaxSpeed) return false;
  *out = v;
  return true;
}

bool requestReplay(const ReplayOptions& options, std::string* text) {
  // The library the server bound, loaded once more (only a reference more).
  char why[512] = "";
#ifdef _WIN32
  void* lib = port::loadLibrary(kDeviceLibraryFile, why, sizeof why);
#else
  void* lib = port::loadLibrary(deviceLibraryPath(), why, sizeof why);
#endif
  auto entry = reinterpret_cast<devsim::ReplayEntry>(port::librarySymbol(lib, devsim::kReplayEntryName));
  if (entry == nullptr) {
    *text = std::string("--replay needs the simulated device library; ") + deviceLibraryPath() +
            " is another one (it has no entry point " + devsim::kReplayEntryName + ")";
    return false;
  }
  const std::string file = absolute(options.file);
  char answer[8192] = "";
  int32_t r = entry(file.c_str(), options.speed, options.asFast ? 1 : 0, options.loop ? 1 : 0, answer,
                    sizeof answer);
  if (r != 1) {
    *text = std::string("cannot replay: ") + answer;
    return false;
  }
  *text = answer;
  return true;
}

}  // namespace qiv::app
