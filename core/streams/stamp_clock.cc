// The clock that stamps every record (the machine's monotonic clock,
// port::monotonicNs) and its relation to the wall clock, taken once when the
// server starts and never again, so that the stamps of one server and the
// wall times made from them form one steady time line even when the system
// sets its wall clock later.
//
// Invariant: stampClock() answers the same pairing for the life of the
// process; the server's start (startConnectionBroker) makes it.
#include "core/streams/streams.h"
#include "port/port.h"

namespace qiv {

namespace {

// The pairing with the narrowest window of a few tries: a wall clock read
// between two monotonic reads, paired with their midpoint. A try that was
// preempted between its reads has a wide window and loses.
StampClock takePairing() {
  StampClock best{};
  uint64_t bestWidth = ~uint64_t{0};
  for (int i = 0; i < 16; ++i) {
    const uint64_t before = port::monotonicNs();
    const uint64_t wall = port::wallClockNs();
    const uint64_t after = port::monotonicNs();
    const uint64_t width = after - before;
    if (width < bestWidth) {
      bestWidth = width;
      best.stampAtStart = before + width / 2;
      best.wallAtStart = wall;
    }
  }
  best.uncertaintyNs = bestWidth / 2 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bestWidth / 2 + 1);
  return best;
}

}  // namespace

const StampClock& stampClock() {
  static const StampClock clock = takePairing();
  return clock;
}

}  // namespace qiv
