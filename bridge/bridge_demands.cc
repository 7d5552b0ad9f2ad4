// The remote readers' demands (bridge.h): each is checked (its reader is the
// participant that wrote it; the tables' bounds; what the bridge serves)
// before it is kept. The kept ones make the set of streams the link serves,
// each with its DDS writer made before the link serves it and deleted after
// nobody wants it; every demand's reader is told what becomes of it (serving,
// refused, server gone) once per change. A demand refused on arrival is not
// kept (its refusal stays out kRefusalKeepMs, at most kMaxRefusals of them);
// one refused later is kept, marked, until its reader lets go of it.
// A demand whose reader goes out of reach (its writer lost, not disposed) is
// kept, its stream served, for its holdMs: a reader that comes back within it
// finds the same feed, in the same epoch, and its indices and lost counts say
// exactly what it missed. Absent demands count in every bound.
#include <cstring>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

// The FeedState instance of a demand: its keys (pointing into host and reader).
qivdds_FeedState feedStateOf(const std::string& host, const StreamKey& k, const std::string& reader) {
  qivdds_FeedState fs{};
  fs.host = keyField(host);
  fs.card = k.card;
  fs.port = k.port;
  fs.kind = k.kind;
  fs.reader = keyField(reader);
  return fs;
}

}  // namespace

void Bridge::takeDemands() {
  for (;;) {
    void* samples[kTakeBatch] = {nullptr};
    dds_sample_info_t infos[kTakeBatch];
    int n = dds_take(demandReader_, samples, infos, kTakeBatch, kTakeBatch);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const dds_sample_info_t& in = infos[i];
      if (in.valid_data && in.instance_state == DDS_IST_ALIVE)
        addDemand(in.instance_handle, *static_cast<const qivdds_Demand*>(samples[i]), in.publication_handle);
      else if (in.instance_state == DDS_IST_NOT_ALIVE_NO_WRITERS)
        absentDemand(in.instance_handle);  // its writer was lost: a reader killed, or out of reach
      else if (in.instance_state != DDS_IST_ALIVE)
        dropDemand(in.instance_handle);    // disposed: the reader let go
    }
    dds_return_loan(demandReader_, samples, n);
  }
}

void Bridge::refuseAndForget(const StreamKey& key, const std::string& reader, int32_t result,
                             const std::string& text) {
  qivdds_FeedState fs = feedStateOf(opt_.host, key, reader);
  fs.state = 2;
  fs.result = result;
  setText(fs.text, text);
  dds_write(feedStateWriter_, &fs);
  // Not kept: a flood of refused demands holds at most kMaxRefusals
  // refusals of the bridge, each for kRefusalKeepMs.
  if (refusals_.size() >= kMaxRefusals) {
    qivdds_FeedState old = feedStateOf(opt_.host, refusals_.front().key, refusals_.front().reader);
    dds_unregister_instance(feedStateWriter_, &old);
    refusals_.erase(refusals_.begin());
  }
  refusals_.push_back(Refusal{key, reader, port::monotonicMs()});
}

void Bridge::forgetRefusals(bool all) {
  const uint64_t now = port::monotonicMs();
  size_t n = 0;
  while (n < refusals_.size() && (all || now - refusals_[n].sinceMs >= kRefusalKeepMs)) {
    qivdds_FeedState fs = feedStateOf(opt_.host, refusals_[n].key, refusals_[n].reader);
    dds_unregister_instance(feedStateWriter_, &fs);
    ++n;
  }
  refusals_.erase(refusals_.begin(), refusals_.begin() + static_cast<long>(n));
}

void Bridge::addDemand(dds_instance_handle_t instance, const qivdds_Demand& d, dds_instance_handle_t publication) {
  std::string host, named, writer;
  if (!keyText(d.host, kHostNameMax, &host) || host != opt_.host) return;
  if (!keyText(d.reader, kParticipantIdLength, &named) ||
      !writerParticipant(demandReader_, publication, &writer) || writer != named) {
    log("ignored a demand that names reader %s but was written by %s", printable(named).c_str(),
        writer.empty() ? "an unknown participant" : writer.c_str());
    return;
  }
  const StreamKey key{d.card, d.port, d.kind};
  const uint32_t hold = d.holdMs < kMaxHoldMs ? d.holdMs : kMaxHoldMs;
  for (Demand& e : demands_) {
    if (e.instance == instance || (e.key == key && e.reader == named)) {
      // The same demand again, or its reader back within its hold: its feed
      // went on, so the reader carries on in the same epoch.
      if (e.absentSinceMs != 0)
        log("reader %s of card %u port %u kind %u is back after %llu ms", named.c_str(), key.card, key.port,
            key.kind, static_cast<unsigned long long>(port::monotonicMs() - e.absentSinceMs));
      e.instance = instance;
      e.absentSinceMs = 0;
      e.holdMs = hold;
      return;
    }
  }
  const uint64_t now = port::monotonicMs();
  if (demands_.size() >= kMaxDemands) {
    if (now - lastFloodLogMs_ > 1000) {
      log("refused demands: the bridge holds %zu demands, its most", kMaxDemands);
      lastFloodLogMs_ = now;
    }
    refuseAndForget(key, named, 0, "the bridge serves at most " + std::to_string(kMaxDemands) + " demands at once");
    return;
  }
  size_t mine = 0;
  for (const Demand& e : demands_) mine += e.reader == named;
  if (mine >= kMaxDemandsPerReader) {
    refuseAndForget(key, named, 0, "one reader may ask for at most " + std::to_string(kMaxDemandsPerReader) + " streams");
    return;
  }
  StreamSubtypes sub;
  int32_t result = 0;
  std::string why;
  if (servableStream(opt_.cardMask, key, &sub, &result, &why) == nullptr) {
    refuseAndForget(key, named, result, why);
    return;
  }
  // A refusal of the same demand kept out: its FeedState instance is this
  // demand's now.
  for (size_t i = 0; i < refusals_.size(); ++i)
    if (refusals_[i].key == key && refusals_[i].reader == named) {
      refusals_.erase(refusals_.begin() + static_cast<long>(i));
      break;
    }
  Demand e;
  e.instance = instance;
  e.key = key;
  e.reader = named;
  e.holdMs = hold;
  demands_.push_back(e);
  updateWanted();
}

void Bridge::dropDemand(dds_instance_handle_t instance) {
  for (size_t i = 0; i < demands_.size(); ++i) {
    if (demands_[i].instance != instance) continue;
    qivdds_FeedState fs = feedStateOf(opt_.host, demands_[i].key, demands_[i].reader);
    dds_unregister_instance(feedStateWriter_, &fs);
    demands_.erase(demands_.begin() + static_cast<long>(i));
    updateWanted();
    return;
  }
}

void Bridge::absentDemand(dds_instance_handle_t instance) {
  for (Demand& d : demands_) {
    if (d.instance != instance || d.absentSinceMs != 0) continue;
    if (d.holdMs == 0 || d.refused) return dropDemand(instance);
    d.absentSinceMs = port::monotonicMs();
    log("reader %s of card %u port %u kind %u is out of reach: its stream is kept for it for %u ms",
        d.reader.c_str(), d.key.card, d.key.port, d.key.kind, d.holdMs);
    return;
  }
}

void Bridge::expireAbsent() {
  const uint64_t now = port::monotonicMs();
  for (size_t i = 0; i < demands_.size();) {
    const Demand& d = demands_[i];
    if (d.absentSinceMs == 0 || now - d.absentSinceMs < d.holdMs) {
      ++i;
      continue;
    }
    log("reader %s of card %u port %u kind %u did not come back within %u ms: its demand ends", d.reader.c_str(),
        d.key.card, d.key.port, d.key.kind, d.holdMs);
    dropDemand(d.instance);
  }
}

void Bridge::tellDemand(Demand& d, uint32_t state, int32_t result, const std::string& text, uint64_t epoch) {
  qivdds_FeedState fs = feedStateOf(opt_.host, d.key, d.reader);
  fs.state = state;
  fs.result = result;
  setText(fs.text, text);
  fs.epoch = epoch;
  dds_write(feedStateWriter_, &fs);
}

void Bridge::updateWanted() {
  std::vector<StreamKey> wanted;
  for (const Demand& d : demands_) {
    if (d.refused) continue;
    bool have = false;
    for (const StreamKey& k : wanted) have |= k == d.key;
    if (have) continue;
    if (wanted.size() >= kMaxFeeds) continue;  // refused in tellReaders
    wanted.push_back(d.key);
  }
  // The writers come before the link serves a stream and go after nobody wants it.
  for (const StreamKey& k : wanted) {
    if (writers_->has(k)) continue;
    dds_entity_t w = makeWriter(participant_, recordsTopic_, Topic::Records,
                                streamPartition(opt_.host, k.card, k.port, k.kind));
    if (w < 0) continue;  // refused in tellReaders
    writers_->add(k, w);
    log("stream card %u port %u kind %u: wanted by its first remote reader", k.card, k.port, k.kind);
  }
  std::vector<StreamKey> served;
  for (const StreamKey& k : wanted)
    if (writers_->has(k)) served.push_back(k);
  link_->want(served);
  for (const auto& [k, w] : writers_->dropAllBut(served)) {
    log("stream card %u port %u kind %u: no remote reader wants it any more; stopped", k.card, k.port, k.kind);
    deleteEndpoint(w);
  }
}

void Bridge::tellReaders() {
  const std::vector<FeedReport> feeds = link_->feeds();
  bool changed = false;
  for (Demand& d : demands_) {
    if (d.refused) continue;
    const FeedReport* f = nullptr;
    for (const FeedReport& r : feeds)
      if (r.key == d.key) f = &r;
    if (f == nullptr) {
      // Not served at all: the link's table or the bridge's writers are full.
      if (up_ && !writers_->has(d.key)) {
        d.refused = true;
        changed = true;
        tellDemand(d, 2, 0, "the bridge serves at most " + std::to_string(kMaxFeeds) + " streams at once", 0);
      }
      continue;
    }
    switch (f->state) {
      case FeedState::Serving:
        if (d.toldEpoch != f->epoch) {
          d.toldEpoch = f->epoch;
          d.toldGone = false;
          tellDemand(d, 1, 0, "serving", f->epoch);
        }
        break;
      case FeedState::Refused:
        d.refused = true;
        changed = true;
        tellDemand(d, 2, f->result, f->text, 0);
        break;
      case FeedState::ServerGone:
        if (!d.toldGone) {
          d.toldGone = true;
          d.toldEpoch = 0;
          tellDemand(d, 3, 0, "server gone", 0);
        }
        break;
      case FeedState::Starting:
        break;
    }
  }
  if (changed) updateWanted();
}

}  // namespace qiv::bridge
