// The recording a replay plays: its plan and its streams' cursors
// (devsim/replay.h).
#include "devsim/replay.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devsim/models.h"

namespace qiv::devsim {

bool scanRecording(pcapng::Reader& r, ReplayPlan* plan, char* err, size_t errLen) {
  plan->streamCount = 0;
  plan->records = 0;
  plan->firstNs = plan->lastNs = 0;
  for (;;) {
    pcapng::Item it = r.next();
    if (it == pcapng::Item::Error) {
      std::snprintf(err, errLen, "%s", r.error());
      return false;
    }
    if (it == pcapng::Item::End) break;
    if (it == pcapng::Item::Interface) {
      const uint32_t i = r.interfaceCount() - 1;
      const pcapng::Interface& f = r.interface(i);
      if (static_cast<int>(i) >= kMaxReplayStreams) {
        std::snprintf(err, errLen, "%s: more than %d streams; a replay plays at most %d", plan->path,
                      kMaxReplayStreams, kMaxReplayStreams);
        return false;
      }
      if (f.card >= kCards || f.port >= kMaxPorts) {
        std::snprintf(err, errLen, "%s: stream %s is of card %u port %u; the simulated cards are 0 to %d, with ports 0 to %u",
                      plan->path, f.name, f.card, f.port, kCards - 1, kMaxPorts - 1);
        return false;
      }
      for (int k = 0; k < plan->streamCount; ++k) {
        const ReplayStream& o = plan->streams[k];
        if (o.card == f.card && o.model != f.model) {
          std::snprintf(err, errLen, "%s: card %u is of model %u in one stream and of model %u in %s", plan->path,
                        f.card, o.model, f.model, f.name);
          return false;
        }
      }
      ReplayStream& s = plan->streams[plan->streamCount++];
      s = ReplayStream{};
      s.card = f.card;
      s.port = f.port;
      s.kind = f.kind;
      s.model = f.model;
      s.recordSize = f.recordSize;
      s.presenceOffset = f.presenceOffset;
      continue;
    }
    if (it != pcapng::Item::Packet) continue;
    const pcapng::Packet& p = r.packet();
    ReplayStream& s = plan->streams[p.interface];
    // A record whose presence field is 0 would be no record to the server:
    // it would vanish without a trace.
    uint32_t presence = 0;
    std::memcpy(&presence, p.bytes + s.presenceOffset, 4);
    if (presence == 0) {
      std::snprintf(err, errLen, "%s: the record at byte %" PRIu64 " (qiv-%u-%u-%u) has a presence field of 0: no record",
                    plan->path, p.offset, s.card, s.port, s.kind);
      return false;
    }
    if (s.records == 0 || p.timeNs < s.firstNs) s.firstNs = p.timeNs;
    if (p.timeNs > s.lastNs) s.lastNs = p.timeNs;
    ++s.records;
    if (p.hasDropCount) s.dropped += p.dropCount;
    if (plan->records == 0 || p.timeNs < plan->firstNs) plan->firstNs = p.timeNs;
    if (p.timeNs > plan->lastNs) plan->lastNs = p.timeNs;
    ++plan->records;
  }
  if (plan->streamCount == 0) {
    std::snprintf(err, errLen, "%s: the recording has no streams (no interface description)", plan->path);
    return false;
  }
  const uint64_t span = plan->lastNs - plan->firstNs;
  uint64_t gap = plan->records > 1 ? span / (plan->records - 1) : 0;
  if (gap < kMinLoopGapNs) gap = kMinLoopGapNs;
  plan->periodNs = span + gap;
  return true;
}

bool loadRecording(ReplayPlan* plan, char* err, size_t errLen) {
  pcapng::Reader r;
  if (!r.openFile(plan->path)) {
    std::snprintf(err, errLen, "%s", r.error());
    return false;
  }
  return scanRecording(r, plan, err, errLen);
}

namespace {

// How the server serves a stream of a card of this model.
const char* servedAs(uint32_t model, uint16_t port, uint32_t kind) {
  if (model == kPassThroughModel) return "a pass-through card: clients reach the device's stream directly";
  if (kind == 7 || kind == 21) return "made when a client asks for it";
  uint16_t ports[32];
  uint32_t kinds[32];
  int n = modelStreamRegistrations(model, ports, kinds, 32);
  for (int i = 0; i < n; ++i)
    if (ports[i] == port && kinds[i] == kind) return "registered when the card is opened";
  return "not a stream the server registers for this model: no client can read it";
}

}  // namespace

void describePlan(const ReplayPlan& plan, char* out, size_t len) {
  if (len == 0) return;
  out[0] = '\0';
  if (!plan.on) {
    std::snprintf(out, len, "no replay");
    return;
  }
  size_t at = 0;
  auto add = [&](const char* fmt, auto... args) {
    if (at >= len) return;
    int n = std::snprintf(out + at, len - at, fmt, args...);
    if (n > 0) at += static_cast<size_t>(n);
  };
  char pace[64];
  if (plan.asFast)
    std::snprintf(pace, sizeof pace, "as fast as it is read");
  else if (plan.speed == 1.0)
    std::snprintf(pace, sizeof pace, "at the recorded pace");
  else
    std::snprintf(pace, sizeof pace, "at %g times the recorded pace", plan.speed);
  const uint64_t span = plan.lastNs - plan.firstNs;
  add("playing %s %s, %s: %" PRIu64 " records of %d stream%s over %" PRIu64 ".%03" PRIu64 " s", plan.path, pace,
      plan.loop ? "in a loop" : "once", plan.records, plan.streamCount, plan.streamCount == 1 ? "" : "s",
      span / 1000000000u, span / 1000000u % 1000u);
  for (int i = 0; i < plan.streamCount; ++i) {
    const ReplayStream& s = plan.streams[i];
    add("\ncard %u (model %u) port %u kind %u: %" PRIu64 " records", s.card, s.model, s.port, s.kind, s.records);
    if (s.dropped != 0) add(", %" PRIu64 " lost in the recording", s.dropped);
    add("; %s", servedAs(s.model, s.port, s.kind));
  }
}

int replayStreamOf(const ReplayPlan& plan, uint16_t card, uint16_t port, uint32_t kind) {
  if (!plan.on) return -1;
  for (int i = 0; i < plan.streamCount; ++i) {
    const ReplayStream& s = plan.streams[i];
    if (s.card == card && s.port == port && s.kind == kind) return i;
  }
  return -1;
}

uint64_t replayDue(const ReplayPlan& plan, uint64_t t, uint64_t pass) {
  const uint64_t rel = (t > plan.firstNs ? t - plan.firstNs : 0) + pass * plan.periodNs;
  if (plan.speed == 1.0) return rel;
  return static_cast<uint64_t>(static_cast<long double>(rel) / plan.speed);
}

ReplayCursor::~ReplayCursor() { std::free(bytes_); }

bool ReplayCursor::open(const ReplayPlan* plan, int stream, char* err, size_t errLen) {
  plan_ = plan;
  stream_ = stream;
  interface_ = static_cast<uint32_t>(stream);
  recordSize_ = plan->streams[stream].recordSize;
  bytes_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kAhead) * recordSize_));
  if (bytes_ == nullptr) {
    std::snprintf(err, errLen, "%s: no memory to replay it", plan->path);
    return false;
  }
  if (!reader_.openFile(plan->path)) {
    std::snprintf(err, errLen, "%s", reader_.error());
    return false;
  }
  done_ = plan->streams[stream].records == 0;
  return true;
}

void ReplayCursor::restart() {
  changed_[0] = '\0';
  head_ = count_ = 0;
  pass_ = inPass_ = lastDue_ = 0;
  failed_ = !reader_.rewind();
  done_ = failed_ || plan_->streams[stream_].records == 0;
}

void ReplayCursor::pop() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % kAhead;
  --count_;
}

// Reads this stream's next record into the cursor; false when there is none
// now (the end without a loop, or a failure).
bool ReplayCursor::readOne(uint64_t skipBelowNs) {
  for (;;) {
    pcapng::Item it = reader_.next();
    if (it == pcapng::Item::Error) {
      failed_ = done_ = true;
      return false;
    }
    if (it == pcapng::Item::End) {
      // A pass without a record of this stream would loop for ever.
      if (!plan_->loop || inPass_ == 0) {
        done_ = true;
        return false;
      }
      if (!reader_.rewind()) {
        failed_ = done_ = true;
        return false;
      }
      ++pass_;
      inPass_ = 0;
      continue;
    }
    if (it != pcapng::Item::Packet || reader_.packet().interface != interface_) continue;
    const pcapng::Packet& p = reader_.packet();
    const pcapng::Interface& f = reader_.interface(p.interface);
    const ReplayStream& want = plan_->streams[stream_];
    if (p.length != recordSize_ || f.card != want.card || f.port != want.port || f.kind != want.kind) {
      std::snprintf(changed_, sizeof changed_, "%s: the file changed while it played: its interface %u is now %s",
                    plan_->path, p.interface, f.name);
      failed_ = done_ = true;
      return false;
    }
    ++inPass_;
    uint64_t due = replayDue(*plan_, p.timeNs, pass_);
    if (due < lastDue_) due = lastDue_;  // time that went back: due with the one before
    lastDue_ = due;
    if (due < skipBelowNs) continue;
    const int slot = (head_ + count_) % kAhead;
    std::memcpy(bytes_ + static_cast<size_t>(slot) * recordSize_, p.bytes, recordSize_);
    due_[slot] = due;
    drops_[slot] = p.hasDropCount ? p.dropCount : 0;
    ++count_;
    return true;
  }
}

void ReplayCursor::fill(uint64_t skipBelowNs) {
  while (count_ < kAhead && !done_ && readOne(skipBelowNs)) {
  }
}

}  // namespace qiv::devsim
