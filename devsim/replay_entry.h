// The one entry point of the simulated device library that a real device
// library does not have: a program that hosts the library asks it, before
// its first call, to play a recording as its cards (qivserverd --replay).
// Its presence is how the program tells the simulated library from another
// one. Exported by name (the ordinals' entry points are by ordinal only on
// Windows); C linkage, the platform's default calling convention.
//
//   int32_t qiv_devsim_replay(const char* path, double speed, int32_t asFast,
//                             int32_t loop, char* out, uint32_t outLen);
//
// path: the recording (as fopen takes it); speed: a factor of the recorded
// pace (0.001 to 1000, not used with asFast); asFast: as fast as the records
// are read; loop: from the start again after the last record. The library
// reads its configuration at once (the file of QIV_DEVSIM_CONFIG, if any,
// then this replay, as if its `replay` line came last) and writes into out
// the replay in words (a line for the whole, a line per stream) or why it
// cannot be used. Returns 1, 107 (the configuration or the recording cannot
// be used), 106 (asked after the library's first call: nothing changed) or
// 104 (a null or empty argument).
#pragma once

#include <cstdint>

namespace qiv::devsim {

constexpr const char* kReplayEntryName = "qiv_devsim_replay";
constexpr double kMinReplaySpeed = 0.001;
constexpr double kMaxReplaySpeed = 1000.0;
using ReplayEntry = int32_t (*)(const char* path, double speed, int32_t asFast, int32_t loop, char* out,
                                uint32_t outLen);

// A speed as both sides read it (qivserverd --replay, the configuration's
// `speed X`): a factor from kMinReplaySpeed to kMaxReplaySpeed, digits with
// at most one '.', read by hand because strtod would follow the locale's
// decimal point (the desktop program sets the user's locale). False for
// anything else.
inline bool parseReplaySpeed(const char* s, double* out) {
  if (s == nullptr) return false;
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
  if (!digits || v < kMinReplaySpeed || v > kMaxReplaySpeed) return false;
  *out = v;
  return true;
}

}  // namespace qiv::devsim
