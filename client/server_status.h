// What a program of the user may ask of the running server beside a
// session: a copy of its books (the status block, core/channel/status_block.h)
// and a stop (core/channel/stop_request.h has the server's side).
#pragma once

#include <cstdint>

#include "core/channel/status_block.h"

namespace qiv {

// Reads a consistent copy from the status block of the running server;
// false when there is none (no server, or never published).
bool readStatus(StatusBlock* out);

enum class StopAnswer {
  kNoServer,  // no server runs
  kStopped,   // the server took the request and has ended
  kRefused,   // a client holds a card open: the server goes on
  kNoAnswer,  // no answer within answerMs (a server that takes no stop requests)
  kNotEnded,  // it took the request but had not ended within endMs
  kFailed,    // the events can't be made (the object directory, docs/platform.md)
};

// Asks the running server to stop and waits for its answer (at most
// answerMs) and, once it took the request, for its process to end (at most
// endMs more). serverPid gets the server's process id when it is known, else 0.
StopAnswer requestServerStop(int answerMs, int endMs, uint32_t* serverPid);

}  // namespace qiv
