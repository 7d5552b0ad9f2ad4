// The remote readers' demands (bridge.h): each is checked (its reader is the
// participant that wrote it; the tables' bounds; what the bridge serves)
// before it is kept. The kept ones make the set of streams the link serves,
// each with its DDS writer made before the link serves it and deleted after
// nobody wants it; every demand's reader is told what becomes of it (serving,
// refused, server gone) once per change. A demand refused on arrival is not
// kept; one refused later is kept, marked, until its reader lets go of it.
#include <cstring>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

// The FeedState instance of a demand: its keys.
qivdds_FeedState feedStateOf(const qivdds_Demand& d) {
  qivdds_FeedState fs{};
  std::memcpy(fs.host, d.host, sizeof fs.host);
  fs.card = d.card;
  fs.port = d.port;
  fs.kind = d.kind;
  std::memcpy(fs.reader, d.reader, sizeof fs.reader);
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
      else if (in.instance_state != DDS_IST_ALIVE)
        dropDemand(in.instance_handle);
    }
    dds_return_loan(demandReader_, samples, n);
  }
}

void Bridge::refuseAndForget(const qivdds_Demand& d, int32_t result, const std::string& text) {
  qivdds_FeedState fs = feedStateOf(d);
  fs.state = 2;
  fs.result = result;
  setText(fs.text, text);
  dds_write(feedStateWriter_, &fs);
  // Not kept: a flood of refused demands holds nothing of the bridge.
  dds_unregister_instance(feedStateWriter_, &fs);
}

void Bridge::addDemand(dds_instance_handle_t instance, const qivdds_Demand& d, dds_instance_handle_t publication) {
  for (const Demand& e : demands_)
    if (e.instance == instance) return;  // the same demand again
  std::string writer;
  const std::string named(d.reader, strnlen(d.reader, sizeof d.reader));
  if (opt_.host != d.host) return;
  if (!writerParticipant(demandReader_, publication, &writer) || writer != named) {
    log("ignored a demand that names reader %s but was written by %s", printable(named).c_str(),
        writer.empty() ? "an unknown participant" : writer.c_str());
    return;
  }
  const uint64_t now = port::monotonicMs();
  if (demands_.size() >= kMaxDemands) {
    if (now - lastFloodLogMs_ > 1000) {
      log("refused demands: the bridge holds %zu demands, its most", kMaxDemands);
      lastFloodLogMs_ = now;
    }
    refuseAndForget(d, 0, "the bridge serves at most " + std::to_string(kMaxDemands) + " demands at once");
    return;
  }
  size_t mine = 0;
  for (const Demand& e : demands_) mine += e.reader == named;
  if (mine >= kMaxDemandsPerReader) {
    refuseAndForget(d, 0, "one reader may ask for at most " + std::to_string(kMaxDemandsPerReader) + " streams");
    return;
  }
  const StreamKey key{d.card, d.port, d.kind};
  StreamSubtypes sub;
  int32_t result = 0;
  std::string why;
  if (servableStream(opt_.cardMask, key, &sub, &result, &why) == nullptr) {
    refuseAndForget(d, result, why);
    return;
  }
  Demand e;
  e.instance = instance;
  e.sample = d;
  e.key = key;
  e.reader = named;
  demands_.push_back(e);
  updateWanted();
}

void Bridge::dropDemand(dds_instance_handle_t instance) {
  for (size_t i = 0; i < demands_.size(); ++i) {
    if (demands_[i].instance != instance) continue;
    qivdds_FeedState fs = feedStateOf(demands_[i].sample);
    dds_unregister_instance(feedStateWriter_, &fs);
    demands_.erase(demands_.begin() + static_cast<long>(i));
    updateWanted();
    return;
  }
}

void Bridge::tellDemand(Demand& d, uint32_t state, int32_t result, const std::string& text, uint64_t epoch) {
  qivdds_FeedState fs = feedStateOf(d.sample);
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
  for (dds_entity_t w : writers_->dropAllBut(served)) deleteEndpoint(w);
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
