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
