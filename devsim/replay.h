// Replaying a recording as the simulated cards: what the file holds (the
// plan, read once with the configuration, every block checked) and, per
// stream, a cursor that reads the stream's records ahead and says when each
// one is due. The device (device.cc) owns the streams' queues and the thread
// that releases records into them; docs/devsim.md, "Replay", says how a
// recording plays.
//
// Invariants:
//   - the plan's streams are the file's interfaces, in file order, each a
//     (card, port, kind) of a card index below kCards, a port below kMaxPorts
//     and a stream kind with records, one model per card;
//   - a cursor hands out its stream's records in file order, bytes exactly
//     as recorded, each with a due time (nanoseconds after the stream's
//     timeline began) that never lies before the previous one's;
//   - a cursor holds at most kAhead records, and its reader one block: memory
//     does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/pcapng_reader.h"
#include "devsim/replay_entry.h"

namespace qiv::devsim {

constexpr int kMaxReplayStreams = 128;
constexpr size_t kMaxReplayPath = 1024;
// A loop's next pass begins one mean record interval after the last record
// of the one before; at least this long (a recording of one instant).
constexpr uint64_t kMinLoopGapNs = 1000000;

struct ReplayStream {
  uint16_t card;
  uint16_t port;
  uint32_t kind;
  uint32_t model;
  uint32_t recordSize;
  uint32_t presenceOffset;
  uint64_t records;   // in the file
  uint64_t dropped;   // the file's drop counts, summed
  uint64_t firstNs;   // of its first and last record (0 without records)
  uint64_t lastNs;
};

struct ReplayPlan {
  bool on;
  int line;                  // of the configuration file's replay line; 0: asked for by the program
  char path[kMaxReplayPath];
  bool asFast;               // as fast as the records are read, else at the recorded pace
  double speed;              // a factor of the recorded pace (1: as recorded)
  bool loop;                 // from the start again after the last record, for ever
  int streamCount;
  ReplayStream streams[kMaxReplayStreams];
  uint64_t records;          // of all streams
  uint64_t firstNs, lastNs;  // over all streams
  uint64_t periodNs;         // recorded time from a pass's start to the next one's (loop)
};

// Checks the whole file the reader has open and fills the plan's streams,
// counts and times. False with a text in err.
bool scanRecording(pcapng::Reader& r, ReplayPlan* plan, char* err, size_t errLen);
// The same for the file plan->path.
bool loadRecording(ReplayPlan* plan, char* err, size_t errLen);

// The plan in words: a line for the whole, then a line per stream that says
// how the server will serve it (registered at the card's open, made when a
// client asks, or not served by the server for that model).
void describePlan(const ReplayPlan& plan, char* out, size_t len);

// Which stream of the plan (card, port, kind) is; -1 for none.
int replayStreamOf(const ReplayPlan& plan, uint16_t card, uint16_t port, uint32_t kind);

// Play time of a recorded time: nanoseconds after the timeline began at
// which the record of recorded time t in pass `pass` is due.
uint64_t replayDue(const ReplayPlan& plan, uint64_t t, uint64_t pass);

class ReplayCursor {
 public:
  static constexpr int kAhead = 32;

  ReplayCursor() = default;
  ~ReplayCursor();
  ReplayCursor(const ReplayCursor&) = delete;
  ReplayCursor& operator=(const ReplayCursor&) = delete;

  // Opens the plan's file for stream `stream` (the plan outlives the cursor).
  bool open(const ReplayPlan* plan, int stream, char* err, size_t errLen);
  // From the first record again, on a new timeline.
  void restart();
  // Reads ahead until kAhead records are held or the stream has no more,
  // passing over the records due before skipBelowNs. May read the file: not
  // to be called under the device's lock.
  void fill(uint64_t skipBelowNs);

  int held() const { return count_; }
  uint64_t frontDue() const { return due_[head_]; }
  uint64_t frontDrops() const { return drops_[head_]; }
  const uint8_t* frontBytes() const { return bytes_ + static_cast<size_t>(head_) * recordSize_; }
  void pop();
  // Whether fill() may find more records (false at the file's end without a
  // loop, or once the file can no longer be read: failed()).
  bool more() const { return !done_; }
  // Nothing held and nothing more to read.
  bool finished() const { return count_ == 0 && done_; }
  bool failed() const { return failed_; }
  const char* error() const { return changed_[0] != '\0' ? changed_ : reader_.error(); }

 private:
  bool readOne(uint64_t skipBelowNs);

  const ReplayPlan* plan_ = nullptr;
  int stream_ = -1;
  uint32_t interface_ = 0;
  uint32_t recordSize_ = 0;
  pcapng::Reader reader_;
  uint8_t* bytes_ = nullptr;  // kAhead records
  uint64_t due_[kAhead] = {};
  uint64_t drops_[kAhead] = {};
  int head_ = 0, count_ = 0;
  uint64_t pass_ = 0;
  uint64_t inPass_ = 0;       // records of this stream read in this pass
  uint64_t lastDue_ = 0;
  bool done_ = false;
  bool failed_ = false;
  char changed_[kMaxReplayPath + 128] = "";  // why, when the file is no longer the one planned
};

}  // namespace qiv::devsim
