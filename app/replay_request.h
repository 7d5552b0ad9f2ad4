// qivserverd --replay: asks the simulated device library, before its first
// call, to play a recording as its cards (devsim/replay_entry.h). The
// simulated library alone has that entry point: without it the device
// library in use is another one, and the server refuses to start.
#pragma once

#include <string>

namespace qiv::app {

struct ReplayOptions {
  std::string file;     // empty: no replay
  double speed = 1.0;   // a factor of the recorded pace
  bool asFast = false;  // as fast as the records are read
  bool loop = false;
};

// Asks the bound device library to play the recording (a relative file is
// taken from the current folder). True with *text the replay in words (a
// line for the whole, a line per stream); false with *text why not: the
// library is not the simulated one, or the file or the configuration
// cannot be used.
bool requestReplay(const ReplayOptions& options, std::string* text);

}  // namespace qiv::app
