// The simulator's configuration: which cards exist, how fast streams run and
// which faults to inject. Read once, from the file that QIV_DEVSIM_CONFIG
// names; without that variable the built-in default of four cards applies.
// The format is described in docs/devsim.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devsim/models.h"
#include "devsim/replay.h"

namespace qiv::devsim {

constexpr uint32_t kDefaultRate = 1000;         // records per second
constexpr uint32_t kDefaultQueue = 1024;        // records per stream
constexpr uint32_t kDefaultCardEventMs = 1000;  // period of the kind-17 signal
constexpr uint32_t kMaxRate = 1000000;
constexpr uint32_t kMaxQueue = 65536;
constexpr uint32_t kMaxSlowMs = 60000;
constexpr uint32_t kMaxCardEventMs = 3600000;
// The replay thread wakes this long before a record is due and spins the
// rest: a plain timed wait on a shared machine wakes tens of microseconds
// late, and at times a hundred or more (docs/devsim.md, "Replay").
constexpr uint32_t kDefaultReplaySpinUs = 50;
constexpr uint32_t kMaxReplaySpinUs = 1000;
constexpr int kMaxRefusals = 64;
constexpr uint16_t kOrdinalLimit = 300;         // ordinals are below this

struct CardConfig {
  bool present;
  uint32_t model;
  int32_t ports[kMaxKind + 1];  // -1: as the model has them
  int32_t failOpenCode;         // 0: the card opens
  bool replayed;                // a card of the replayed recording: its streams are the file's
};

// A registration that the device refuses; -1 in port or kind: any.
struct Refusal {
  int card;
  int port;
  int kind;
  int32_t code;
};

struct Config {
  CardConfig cards[kCards];
  uint32_t rate[kMaxKind + 1];  // records per second, per kind
  bool drain[kMaxKind + 1];     // records on demand, as fast as they are read
  uint32_t queueCapacity;
  uint32_t cardEventMs;         // 0: never signalled by time
  Refusal refusals[kMaxRefusals];
  int refusalCount;
  int32_t failCode[kOrdinalLimit];  // 0: the call is served
  uint32_t slowMs[kOrdinalLimit];
  ReplayPlan replay;            // the recording played as cards (replay.on)
  uint32_t replaySpinUs;        // of each wait for a due record, spun
};

// A replay that the program hosting the library asks for (qiv_devsim_replay),
// played besides the configuration file, as its `replay` line would be.
struct ReplayRequest {
  const char* path;
  double speed;
  bool asFast;
  bool loop;
};

// The built-in configuration: cards 0 to 3 of models 32, 16, 8 and 255.
void setDefaults(Config* c);

// Parses the text of a configuration file over the defaults, then takes the
// replay asked for (if any) and reads its recording. On an error writes
// "line N: what" into err (just "what" for the replay asked for) and returns
// false. A relative file of a replay line is taken from baseDir (null: as
// given).
bool parseConfig(const char* text, Config* c, char* err, size_t errLen, const char* baseDir = nullptr,
                 const ReplayRequest* request = nullptr);

// Reads the file named by the environment variable (the defaults when it is
// unset or empty), then the replay asked for. On failure err names the file
// and says why.
bool loadConfig(Config* c, char* err, size_t errLen, const ReplayRequest* request = nullptr);

}  // namespace qiv::devsim
