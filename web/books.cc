// The books of qivweb: the status block copy, the clients' program names and
// the history of the last ten minutes (books.h states the invariants).
#include "web/books.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include "port/port.h"

namespace qiv::web {

// The bare id carries no prefix; History::sample puts "rate:", "lost:" or "records:" before it, so
// the series of one stream stay apart under ids of their own.
std::string streamId(const StreamKey& k) {
  return std::to_string(k.card) + "/" + std::to_string(k.port) + "/" + std::to_string(k.kind);
}

// Reads /proc/<pid>/comm. A pid of 0 or a process that has already gone gives "", which callers
// take as a missing name and not as an error.
std::string programOf(uint32_t pid) {
  if (pid == 0) return "";
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "";
  // One byte less than the buffer is read, and the loop below goes by the count n, so a short or
  // empty read needs no special case.
  char name[32] = {};
  size_t n = std::fread(name, 1, sizeof name - 1, f);
  std::fclose(f);
  std::string out;
  for (size_t i = 0; i < n && out.size() < 15; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\n') break;
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Steps in order: read the block, bound its counts, then rebuild the names from the bounded
// session list. The process id is fetched on the first call and kept.
bool Books::refresh() {
  if (ownPid == 0) ownPid = port::currentProcessId();
  // From here `have` guards the block: the stream and card queries below answer 0 or false without
  // looking at `status` while it is false.
  have = readStatus(status.get());
  if (!have) {
    programs.clear();
    return false;
  }
  // The counts come from the server; keep them within the tables whatever they say.
  StatusBlock& s = *status;
  // The loops here and in History::sample index the tables straight by these four counts, so they
  // have to be bounded before anything else reads the block.
  if (s.sessionCount > kStatusSessions) s.sessionCount = kStatusSessions;
  if (s.cardRecordCount > kStatusCards) s.cardRecordCount = kStatusCards;
  if (s.streamCount > kStatusStreams) s.streamCount = kStatusStreams;
  if (s.subscriptionCount > kStatusSubscriptions) s.subscriptionCount = kStatusSubscriptions;
  // Built only from the pids in the present session list, so the name of a client that left drops
  // out with the swap. If its pid comes back in a later read, it is looked up again.
  std::map<uint32_t, std::string> next;
  for (uint32_t i = 0; i < s.sessionCount; ++i) {
    const uint32_t pid = s.sessions[i];
    auto it = programs.find(pid);
    next[pid] = it != programs.end() ? it->second : programOf(pid);
  }
  programs.swap(next);
  return true;
}

// Several records may name one card, and the set counts it once: records for cards 0, 0 and 1 give
// 2.
uint32_t Books::cardsInUse() const {
  if (!have) return 0;
  std::set<uint16_t> cards;
  for (uint32_t i = 0; i < status->cardRecordCount; ++i) cards.insert(status->cards[i].card);
  return static_cast<uint32_t>(cards.size());
}

// Counts subscriptions and not clients, so two matching entries of one other process give 2. It
// compares with ownPid, which is 0 until the first refresh().
uint32_t Books::startedByOthers(const StreamKey& k) const {
  if (!have) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < status->subscriptionCount; ++i) {
    const StatusSubscription& sub = status->subscriptions[i];
    if (sub.card == k.card && sub.port == k.port && sub.kind == k.kind && sub.started && sub.clientPid != ownPid)
      ++n;
  }
  return n;
}

bool Books::hasStream(const StreamKey& k) const {
  if (!have) return false;
  for (uint32_t i = 0; i < status->streamCount; ++i) {
    const StatusStream& s = status->streams[i];
    if (s.card == k.card && s.port == k.port && s.kind == k.kind) return true;
  }
  return false;
}

// Answers from the names gathered by the last refresh() and does not look at the process itself; a
// pid outside that session list gives "".
std::string Books::program(uint32_t pid) const {
  auto it = programs.find(pid);
  return it == programs.end() ? "" : it->second;
}

// ---- History ---------------------------------------------------------------

Series* History::find(SeriesGroup g, const std::string& id, const std::string& label, bool make) {
  // The id alone decides the match; group and label matter only when a series is made. The pointer
  // leads into series_, and a later push_back may move the elements, so callers write through it
  // at once and don't keep it.
  for (Series& s : series_)
    if (s.id == id) return &s;
  if (!make) return nullptr;
  // At the cap the caller gets null and has to leave out its value; sample checks for that after
  // each call.
  if (static_cast<int>(series_.size()) >= kMaxSeries) {
    ++dropped_;
    return nullptr;
  }
  Series s;
  s.group = g;
  s.id = id;
  s.label = label;
  // A new series gets its full length at once, all not known, so it lines up with the older ones
  // and values.back() is the present second.
  s.values.assign(kHistorySeconds, std::nan(""));
  series_.push_back(std::move(s));
  return &series_.back();
}

// Drops the oldest values and appends as many NaN, so the length stays kHistorySeconds. A shift by
// 3 keeps 597 of 600 values and leaves three unknown seconds at the end.
void History::shift(int64_t seconds) {
  if (seconds <= 0) return;
  for (Series& s : series_) {
    // A gap as long as the window leaves nothing to keep, and the erase below would run past the
    // end of the vector for a longer one.
    if (seconds >= kHistorySeconds) {
      s.values.assign(kHistorySeconds, std::nan(""));
      continue;
    }
    s.values.erase(s.values.begin(), s.values.begin() + seconds);
    s.values.resize(kHistorySeconds, std::nan(""));
  }
}

// The shift comes first and leaves NaN in the last slot of each series; the parts below then write
// values.back(). A series that no part writes this second keeps the NaN there.
void History::sample(int64_t unixSecond, const Books& books, const std::vector<ReadCount>& reads) {
  // The wall clock set back: go on from the new time (the seconds between
  // are not sampled twice, and the plots do not stall until it catches up).
  if (newest_ != 0 && unixSecond < newest_ - 1) newest_ = unixSecond - 1;
  if (newest_ != 0 && unixSecond <= newest_) return;  // one sample per second
  // From 1000 to 1003 the shift is 3: the slots of 1001 and 1002 stay NaN and 1003 is filled
  // below. The first sample has nothing to measure from and moves on by one.
  shift(newest_ == 0 ? 1 : unixSecond - newest_);
  newest_ = unixSecond;
  // Cleared for all, then set again by whichever part below writes the series; the clean-up at the
  // end relies on it.
  for (Series& s : series_) s.present = false;

  // Records read by the live view, per second.
  std::map<StreamKey, uint64_t> read;
  for (const ReadCount& r : reads) {
    read[r.key] = r.records;
    auto last = lastRead_.find(r.key);
    // A rate needs two readings. The first one, or a count that fell because reading began again,
    // gives NaN and not 0: 1000 then 1250 is 250, but 1250 then 20 is not known.
    const double rate = last == lastRead_.end() || r.records < last->second
                            ? std::nan("")
                            : static_cast<double>(r.records - last->second);
    const std::string id = streamId(r.key);
    Series* s = find(SeriesGroup::StreamRate, "rate:" + id, "card " + std::to_string(r.key.card) + " port " +
                     std::to_string(r.key.port) + " kind " + std::to_string(r.key.kind), true);
    if (s) {
      s->values.back() = rate;
      s->present = true;
    }
  }
  // The swap also forgets streams missing from `reads`, so one that is read again later starts
  // without a rate.
  lastRead_.swap(read);

  // Records lost per second: by stream and by client, from the
  // subscriptions' lost counts.
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, uint32_t> lost;
  std::map<std::string, double> byStream, byClient;
  std::map<std::string, std::string> labels;
  if (books.have) {
    const StatusBlock& st = *books.status;
    for (uint32_t i = 0; i < st.streamCount; ++i) {
      const StatusStream& s = st.streams[i];
      const std::string id = "lost:" + streamId({s.card, s.port, s.kind});
      // Adding 0 makes the entry, so a stream without subscriptions is drawn as 0 and not as
      // unknown. The clients below get the same.
      byStream[id] += 0;
      labels[id] = "card " + std::to_string(s.card) + " port " + std::to_string(s.port) + " kind " +
                   std::to_string(s.kind);
    }
    for (uint32_t i = 0; i < st.sessionCount; ++i) {
      const std::string id = "client:" + std::to_string(st.sessions[i]);
      byClient[id] += 0;
      const std::string program = books.program(st.sessions[i]);
      labels[id] = "pid " + std::to_string(st.sessions[i]) + (program.empty() ? "" : " " + program);
    }
    for (uint32_t i = 0; i < st.subscriptionCount; ++i) {
      const StatusSubscription& sub = st.subscriptions[i];
      const auto key = std::make_tuple(sub.clientPid, sub.card, sub.port, sub.kind);
      // The new counts are gathered in a map of their own while lastLost_ is compared with, so
      // subscriptions that ended don't stay behind after the swap.
      lost[key] = sub.lostCount;
      auto last = lastLost_.find(key);
      double delta = 0;
      // On the first block ever read, counts may be large from before qivweb began, so they only
      // set the base and give 0. After that, 40 then 55 gives 15, 55 then 3 gives 3, and a
      // subscription first seen with 5 gives 5.
      if (last == lastLost_.end()) delta = primed_ ? sub.lostCount : 0;  // new since the last second
      else if (sub.lostCount >= last->second) delta = sub.lostCount - last->second;
      else delta = sub.lostCount;  // made anew: counts from 0
      byStream["lost:" + streamId({sub.card, sub.port, sub.kind})] += delta;
      byClient["client:" + std::to_string(sub.clientPid)] += delta;
    }
    primed_ = true;
  }
  // Done without a server too: the base is then empty while primed_ stays true, so the counts of a
  // server that comes back are taken from 0.
  lastLost_.swap(lost);

  // Records per second: by stream, what its thread handed out (the status
  // block's count, version 3); by client, what reached its started
  // subscriptions' rings: the stream's records less those its filters kept
  // out and those its ring dropped.
  std::map<std::pair<uint16_t, StreamKey>, uint64_t> delivered;
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, uint64_t> filtered;
  std::map<std::string, double> recordsByStream, recordsByClient;
  std::map<StreamKey, double> streamDelta;
  // The per-stream and per-subscription record counts are read only from version 3 on; with an
  // older block these series are not fed.
  if (books.have && books.status->version >= 3) {
    const StatusBlock& st = *books.status;
    for (uint32_t i = 0; i < st.streamCount; ++i) {
      const StatusStream& s = st.streams[i];
      const StreamKey k{s.card, s.port, s.kind};
      const auto key = std::make_pair(s.index, k);
      delivered[key] = st.streamRecords[i];
      auto last = lastDelivered_.find(key);
      double delta = 0;
      if (last == lastDelivered_.end()) delta = primedRecords_ ? static_cast<double>(st.streamRecords[i]) : 0;
      else if (st.streamRecords[i] >= last->second) delta = static_cast<double>(st.streamRecords[i] - last->second);
      else delta = static_cast<double>(st.streamRecords[i]);  // registered anew: counts from 0
      // Entries with the same key but different table indexes add up, so 100 from one and 20 from
      // another make 120 for the stream.
      streamDelta[k] += delta;
      const std::string id = "records:" + streamId(k);
      recordsByStream[id] += delta;
      labels[id] = "card " + std::to_string(s.card) + " port " + std::to_string(s.port) + " kind " +
                   std::to_string(s.kind);
    }
    for (uint32_t i = 0; i < st.sessionCount; ++i) {
      const std::string id = "clientRecords:" + std::to_string(st.sessions[i]);
      recordsByClient[id] += 0;
      const std::string program = books.program(st.sessions[i]);
      labels[id] = "pid " + std::to_string(st.sessions[i]) + (program.empty() ? "" : " " + program);
    }
    for (uint32_t i = 0; i < st.subscriptionCount; ++i) {
      const StatusSubscription& sub = st.subscriptions[i];
      const auto key = std::make_tuple(sub.clientPid, sub.card, sub.port, sub.kind);
      // Noted before the started check, so a subscription that starts later already has a base to
      // compare with.
      filtered[key] = st.subscriptionFiltered[i];
      if (!sub.started) continue;
      auto last = lastFiltered_.find(key);
      double keptOut = 0;
      // Without a base, or when the count fell, nothing is taken off for the filters in this
      // second.
      if (last != lastFiltered_.end() && st.subscriptionFiltered[i] >= last->second)
        keptOut = static_cast<double>(st.subscriptionFiltered[i] - last->second);
      // lastLost_ can't serve here: the swap above has already given it this second's counts, and
      // the difference would come out as 0. lastLostSeen_ still holds those of the last sample.
      auto lastL = lastLostSeen_.find(key);
      double lostNow = 0;
      if (lastL != lastLostSeen_.end() && sub.lostCount >= lastL->second) lostNow = sub.lostCount - lastL->second;
      // With 1000 records from the stream, 300 kept out by filters and 50 lost, the client got
      // 650. A stream missing from the table counts as 0, and the next line keeps the result from
      // going below 0.
      const double got = streamDelta[{sub.card, sub.port, sub.kind}] - keptOut - lostNow;
      recordsByClient["clientRecords:" + std::to_string(sub.clientPid)] += got > 0 ? got : 0;
    }
    primedRecords_ = true;
  }
  lastDelivered_.swap(delivered);
  lastFiltered_.swap(filtered);
  // Renewed only after the loop above has used the old values, and for a block of any version, so
  // the base is there when record counts appear.
  lastLostSeen_.clear();
  if (books.have)
    for (uint32_t i = 0; i < books.status->subscriptionCount; ++i) {
      const StatusSubscription& sub = books.status->subscriptions[i];
      lastLostSeen_[std::make_tuple(sub.clientPid, sub.card, sub.port, sub.kind)] = sub.lostCount;
    }
  // One loop serves both maps; the address of the map tells which group a new series belongs to.
  for (auto* group : {&recordsByStream, &recordsByClient}) {
    for (const auto& [id, value] : *group) {
      Series* s = find(group == &recordsByStream ? SeriesGroup::StreamRecords : SeriesGroup::ClientRecords, id,
                       labels[id], true);
      if (s) {
        s->values.back() = value;
        s->present = true;
      }
    }
  }

  for (auto* group : {&byStream, &byClient}) {
    for (const auto& [id, value] : *group) {
      Series* s = find(group == &byStream ? SeriesGroup::StreamLost : SeriesGroup::ClientLost, id, labels[id], true);
      if (s) {
        s->values.back() = value;
        s->present = true;
      }
    }
  }

  // A series whose stream or client is gone and that holds nothing known
  // within the window goes.
  std::vector<Series> kept;
  for (Series& s : series_) {
    // `present` keeps a series that has only NaN so far, such as a rate after its first reading.
    // One whose client left goes once its last known value has moved out of the window.
    bool any = s.present;
    for (double v : s.values) any |= !std::isnan(v);
    if (any) kept.push_back(std::move(s));
  }
  series_.swap(kept);
}

// The pointers lead into series_ and hold until the next sample(), which may add, move or drop
// series. A value is NaN where the newest second is not known.
std::vector<std::pair<const Series*, double>> History::newest() const {
  std::vector<std::pair<const Series*, double>> out;
  for (const Series& s : series_) out.emplace_back(&s, s.values.back());
  return out;
}

}  // namespace qiv::web
