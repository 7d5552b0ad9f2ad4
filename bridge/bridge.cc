#include "bridge/bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "bridge/platform.h"
#include "core/channel/card_models.h"
#include "core/channel/channel_names.h"
#include "core/channel/request_block.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

constexpr int kLoopMs = 100;         // the control loop looks at its tables this often
constexpr uint64_t kWatchMs = 250;   // and at its remote clients
constexpr uint64_t kBooksMs = 500;   // books are published at most this often
constexpr int kTakeBatch = 32;

// Deletes a writer or reader with the publisher or subscriber made for it.
void deleteEndpoint(dds_entity_t e) {
  if (e <= 0) return;
  dds_entity_t parent = dds_get_parent(e);
  dds_delete(e);
  if (parent > 0) dds_delete(parent);
}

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

void toPieces(const dds_sequence_qivdds_Piece& in, std::vector<BlockPiece>* out) {
  out->clear();
  for (uint32_t i = 0; i < in._length; ++i) {
    BlockPiece p;
    p.offset = in._buffer[i].offset;
    p.bytes.assign(in._buffer[i].bytes._buffer, in._buffer[i].bytes._buffer + in._buffer[i].bytes._length);
    out->push_back(std::move(p));
  }
}

}  // namespace

Bridge::Bridge(const BridgeOptions& opt) : opt_(opt) {
  books_ = new StatusBlock{};
  scratch_ = new StatusBlock{};
  writers_ = std::make_unique<StreamWriters>(opt_.host);
  link_ = std::make_unique<ServerLink>(writers_.get(), opt_.cardMask);
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  workerProgram_ = std::string(dir) + "qivbridge-session";
}

Bridge::~Bridge() {
  link_.reset();
  writers_.reset();
  if (participant_ > 0) dds_delete(DDS_CYCLONEDDS_HANDLE);
  delete books_;
  delete scratch_;
}

void Bridge::log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "qivbridge: %s\n", line);
}

bool Bridge::start(std::string* why) {
  if (!validHostName(opt_.host)) {
    *why = "host name '" + opt_.host + "' may hold only letters, digits, '.', '_' and '-' (1 to 63)";
    return false;
  }
  participant_ = makeParticipant(opt_.link, why);
  if (participant_ < 0) return false;
  hostTopic_ = makeTopic(participant_, Topic::Host);
  cardTopic_ = makeTopic(participant_, Topic::Card);
  booksTopic_ = makeTopic(participant_, Topic::Books);
  demandTopic_ = makeTopic(participant_, Topic::Demand);
  feedStateTopic_ = makeTopic(participant_, Topic::FeedState);
  recordsTopic_ = makeTopic(participant_, Topic::Records);
  requestTopic_ = makeTopic(participant_, Topic::Request);
  replyTopic_ = makeTopic(participant_, Topic::Reply);
  for (dds_entity_t t : {hostTopic_, cardTopic_, booksTopic_, demandTopic_, feedStateTopic_, recordsTopic_,
                         requestTopic_, replyTopic_}) {
    if (t < 0) {
      *why = std::string("cannot make a topic: ") + dds_strretcode(t);
      return false;
    }
  }
  const std::string part = hostPartition(opt_.host);
  hostWriter_ = makeWriter(participant_, hostTopic_, Topic::Host, part);
  cardWriter_ = makeWriter(participant_, cardTopic_, Topic::Card, part);
  booksWriter_ = makeWriter(participant_, booksTopic_, Topic::Books, part);
  feedStateWriter_ = makeWriter(participant_, feedStateTopic_, Topic::FeedState, part);
  demandReader_ = makeReader(participant_, demandTopic_, Topic::Demand, part);
  requestReader_ = makeReader(participant_, requestTopic_, Topic::Request, part);
  for (dds_entity_t e : {hostWriter_, cardWriter_, booksWriter_, feedStateWriter_, demandReader_, requestReader_}) {
    if (e < 0) {
      *why = std::string("cannot make a reader or writer (does the permissions document allow this host?): ") +
             dds_strretcode(e);
      return false;
    }
  }
  waitset_ = dds_create_waitset(participant_);
  wake_ = dds_create_guardcondition(participant_);
  dds_set_status_mask(demandReader_, DDS_DATA_AVAILABLE_STATUS);
  dds_set_status_mask(requestReader_, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(waitset_, demandReader_, 1);
  dds_waitset_attach(waitset_, requestReader_, 2);
  if (!writers_->start() || !link_->start()) {
    *why = "cannot start the threads that talk to the server and write the streams";
    return false;
  }
  publishHost();
  return true;
}

// ---- the server ------------------------------------------------------------

void Bridge::followServer() {
  const bool up = link_->up();
  const uint64_t logins = link_->logins();
  if (up && logins != logins_) {
    logins_ = logins;
    up_ = true;
    serverPid_ = link_->serverPid();
    log("serving the server of pid %u as host %s", serverPid_, opt_.host.c_str());
    publishHost();
    publishCards();
    publishBooks(true);
  } else if (!up && up_) {
    log("server gone (pid %u); waiting for a server to log in to again", serverPid_);
    up_ = false;
    serverPid_ = 0;
    publishHost();
    disposeCards();
    // Sessions of a server that is gone hold nothing: they end at once.
    for (Client& c : clients_) releaseClient(c);
    publishBooks(true);
  }
}

void Bridge::disposeCards() {
  for (uint16_t c = 0; c < kCardCount; ++c) {
    if ((cardsPublished_ & (1u << c)) == 0) continue;
    qivdds_CardInfo ci{};
    setText(ci.host, opt_.host);
    ci.card = c;
    dds_dispose(cardWriter_, &ci);
  }
  cardsPublished_ = 0;
}

void Bridge::publishHost() {
  qivdds_HostInfo h{};
  setText(h.host, opt_.host);
  h.bridgePid = port::currentProcessId();
  h.serverPid = serverPid_;
  h.state = up_ ? 1 : 2;
  h.epoch = logins_;
  setText(h.version, PROJECT_VERSION);
  h.secure = !opt_.link.insecure;
  for (int c = 0; c < kCardCount; ++c) h.cardLimit[c] = (opt_.cardMask >> c) & 1;
  dds_write(hostWriter_, &h);
}

void Bridge::publishCards() {
  disposeCards();
  for (const CardReport& c : link_->cards()) {
    qivdds_CardInfo ci{};
    setText(ci.host, opt_.host);
    ci.card = c.card;
    ci.model = c.info[kDeviceInfoWords - 1];  // the model code
    for (uint32_t i = 0; i < kDeviceInfoWords; ++i) ci.info[i] = c.info[i];
    uint16_t ports[32];
    uint32_t kinds[32];
    int n = modelStreamRegistrations(ci.model, ports, kinds, 32);
    qivdds_StreamRef refs[33];
    refs[0] = {0, kCardEventKind};  // the card's event stream
    for (int i = 0; i < n; ++i) refs[i + 1] = {ports[i], kinds[i]};
    ci.streams._length = ci.streams._maximum = static_cast<uint32_t>(n + 1);
    ci.streams._buffer = refs;
    ci.streams._release = false;
    ci.passThrough = ci.model == kPassThroughModel;
    dds_write(cardWriter_, &ci);
    cardsPublished_ |= static_cast<uint16_t>(1u << c.card);
  }
}

void Bridge::publishBooks(bool force) {
  const uint64_t now = port::monotonicMs();
  if (!force && now - lastBooksMs_ < kBooksMs) return;
  lastBooksMs_ = now;
  std::memset(scratch_, 0, sizeof *scratch_);
  if (up_ && !readStatus(scratch_)) return;
  scratch_->seq = 0;
  if (!force && std::memcmp(scratch_, books_, sizeof *scratch_) == 0) return;
  std::memcpy(books_, scratch_, sizeof *books_);
  const StatusBlock& st = *books_;
  qivdds_BookState bs{};
  setText(bs.host, opt_.host);
  bs.serverPid = up_ ? st.serverPid : 0;
  std::vector<uint32_t> sessions(st.sessions, st.sessions + std::min<uint32_t>(st.sessionCount, kStatusSessions));
  std::vector<qivdds_BookCard> cards;
  for (uint32_t i = 0; i < st.cardRecordCount && i < kStatusCards; ++i)
    cards.push_back({st.cards[i].clientPid, st.cards[i].card, st.cards[i].unsubscribed});
  std::vector<qivdds_BookStream> streams;
  for (uint32_t i = 0; i < st.streamCount && i < kStatusStreams; ++i) {
    const StatusStream& s = st.streams[i];
    streams.push_back({s.index, s.card, s.port, s.kind, s.subscriberCount, s.startedCount});
  }
  std::vector<qivdds_BookSubscription> subs;
  for (uint32_t i = 0; i < st.subscriptionCount && i < kStatusSubscriptions; ++i) {
    const StatusSubscription& s = st.subscriptions[i];
    subs.push_back({s.clientPid, s.card, s.port, s.kind, s.count, s.capacity, s.lostCount, s.started != 0});
  }
  auto seq = [](auto& field, auto& v) {
    field._length = field._maximum = static_cast<uint32_t>(v.size());
    field._buffer = v.empty() ? nullptr : v.data();
    field._release = false;
  };
  seq(bs.sessions, sessions);
  seq(bs.cards, cards);
  seq(bs.streams, streams);
  seq(bs.subscriptions, subs);
  bs.givenEvents = st.giftCount;
  uint32_t live = 0;
  for (const Client& c : clients_) live += c.session && c.session->loggedIn() && !c.stopping;
  bs.remoteSessions = live;
  uint32_t serving = 0;
  for (const FeedReport& f : link_->feeds()) serving += f.state == FeedState::Serving;
  bs.feeds = serving;
  dds_write(booksWriter_, &bs);
}

// ---- demands and feeds -----------------------------------------------------

Bridge::StreamWriters::StreamWriters(const std::string& host) : host_(host) {
  std::lock_guard<std::mutex> l(qmu_);
  slots_.resize(kQueuedBatches);
  for (Queued& q : slots_) q.bytes.resize(kFeedBatchBytes);
}

Bridge::StreamWriters::~StreamWriters() { stop(); }

bool Bridge::StreamWriters::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void Bridge::StreamWriters::stop() {
  {
    std::lock_guard<std::mutex> l(qmu_);
    stopping_ = true;
    qcv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool Bridge::StreamWriters::publish(const StreamKey& key, const FeedBatch& batch) {
  const size_t n = static_cast<size_t>(batch.count) * batch.recordSize;
  std::lock_guard<std::mutex> l(qmu_);
  if (stopping_ || count_ == slots_.size() || n > kFeedBatchBytes) return false;
  Queued& q = slots_[(head_ + count_) % slots_.size()];
  q.key = key;
  q.batch = batch;
  std::memcpy(q.bytes.data(), batch.data, n);
  q.batch.data = q.bytes.data();
  ++count_;
  qcv_.notify_one();
  return true;
}

bool Bridge::StreamWriters::hasRoom() {
  std::lock_guard<std::mutex> l(qmu_);
  return count_ < slots_.size();
}

void Bridge::StreamWriters::run() {
  std::vector<uint8_t> bytes(kFeedBatchBytes);
  for (;;) {
    StreamKey key;
    FeedBatch batch;
    {
      std::unique_lock<std::mutex> l(qmu_);
      qcv_.wait(l, [this] { return stopping_ || count_ > 0; });
      if (stopping_) return;
      Queued& q = slots_[head_];
      key = q.key;
      batch = q.batch;
      // Out of the slot, so that the link may fill it while this one is sent.
      std::memcpy(bytes.data(), q.bytes.data(), static_cast<size_t>(batch.count) * batch.recordSize);
      batch.data = bytes.data();
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    qivdds_RecordBatch s{};
    setText(s.host, host_);
    s.card = key.card;
    s.port = key.port;
    s.kind = key.kind;
    s.epoch = batch.epoch;
    s.firstIndex = batch.firstIndex;
    s.recordSize = batch.recordSize;
    s.count = batch.count;
    s.lostBefore = batch.lostBefore;
    s.lostAfter = batch.lostAfter;
    s.data._length = s.data._maximum = batch.count * batch.recordSize;
    s.data._buffer = const_cast<uint8_t*>(batch.data);
    s.data._release = false;
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, w] : writers_)
      if (k == key) dds_write(w, &s);  // a write that finds no room within 10 ms drops the batch
  }
}

bool Bridge::StreamWriters::has(const StreamKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& kw : writers_)
    if (kw.first == key) return true;
  return false;
}

void Bridge::StreamWriters::add(const StreamKey& key, dds_entity_t writer) {
  std::lock_guard<std::mutex> l(mu_);
  writers_.emplace_back(key, writer);
}

std::vector<dds_entity_t> Bridge::StreamWriters::dropAllBut(const std::vector<StreamKey>& keep) {
  std::vector<dds_entity_t> out;
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < writers_.size();) {
    bool kept = false;
    for (const StreamKey& k : keep) kept |= k == writers_[i].first;
    if (kept) {
      ++i;
    } else {
      out.push_back(writers_[i].second);
      writers_.erase(writers_.begin() + static_cast<long>(i));
    }
  }
  return out;
}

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

// ---- remote clients ----------------------------------------------------------

Bridge::Client* Bridge::clientOf(const std::string& id) {
  for (Client& c : clients_)
    if (!c.stopping && c.id == id) return &c;
  return nullptr;
}

void Bridge::takeRequests() {
  for (;;) {
    void* samples[kTakeBatch] = {nullptr};
    dds_sample_info_t infos[kTakeBatch];
    int n = dds_take(requestReader_, samples, infos, kTakeBatch, kTakeBatch);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const dds_sample_info_t& in = infos[i];
      if (in.instance_state != DDS_IST_ALIVE) {
        for (Client& c : clients_)
          if (!c.stopping && c.instance == in.instance_handle) releaseClient(c);
        continue;
      }
      if (!in.valid_data) continue;
      const auto& rq = *static_cast<const qivdds_Request*>(samples[i]);
      const std::string named(rq.client, strnlen(rq.client, sizeof rq.client));
      std::string writer;
      if (!writerParticipant(requestReader_, in.publication_handle, &writer) || writer != named) {
        log("ignored a request that names client %s but was written by %s", printable(named).c_str(),
            writer.empty() ? "an unknown participant" : writer.c_str());
        continue;
      }
      Client* c = clientOf(named);
      if (c == nullptr) {
        size_t live = 0;
        for (const Client& e : clients_) live += !e.stopping;
        dds_entity_t w = live < kMaxClients
                             ? makeWriter(participant_, replyTopic_, Topic::Reply, replyPartition(opt_.host, named))
                             : -1;
        if (w < 0) {
          log("refused a request of client %s: %s", named.c_str(),
              live >= kMaxClients ? "the bridge serves at most 32 remote clients" : "its answers cannot be written");
          continue;
        }
        Client e;
        e.id = named;
        e.instance = in.instance_handle;
        e.publication = in.publication_handle;
        e.replyWriter = w;
        e.session = std::make_unique<RemoteSession>(
            workerProgram_, [this, w, named](uint64_t id, const RemoteAnswer& a) { answer(w, named, id, a); });
        if (!e.session->start()) {
          deleteEndpoint(w);
          continue;
        }
        log("remote client %s: a session of its own", named.c_str());
        clients_.push_back(std::move(e));
        c = &clients_.back();
      }
      RemoteSession::Queued q;
      q.id = rq.id;
      q.type = rq.type;
      q.subtype = rq.subtype;
      toPieces(rq.pieces, &q.pieces);
      RemoteAnswer refusal;
      if (!up_) {
        refusal.status = ReplyStatus::ServerGone;
        refusal.text = "server gone";
        answer(c->replyWriter, named, rq.id, refusal);
      } else if (!c->session->submit(std::move(q))) {
        refusal.status = ReplyStatus::Busy;
        refusal.result = RES_BUSY;
        refusal.text = "busy: the client's earlier requests are still being served";
        answer(c->replyWriter, named, rq.id, refusal);
      }
    }
    dds_return_loan(requestReader_, samples, n);
  }
}

void Bridge::answer(dds_entity_t writer, const std::string& client, uint64_t id, const RemoteAnswer& a) {
  qivdds_Reply r{};
  setText(r.client, client);
  r.id = id;
  r.status = static_cast<uint32_t>(a.status);
  r.result = a.result;
  setText(r.text, a.text);
  std::vector<qivdds_Piece> pieces(a.written.size());
  for (size_t k = 0; k < a.written.size(); ++k) {
    pieces[k].offset = a.written[k].offset;
    pieces[k].bytes._length = pieces[k].bytes._maximum = static_cast<uint32_t>(a.written[k].bytes.size());
    pieces[k].bytes._buffer = const_cast<uint8_t*>(a.written[k].bytes.data());
    pieces[k].bytes._release = false;
  }
  r.written._length = r.written._maximum = static_cast<uint32_t>(pieces.size());
  r.written._buffer = pieces.empty() ? nullptr : pieces.data();
  r.written._release = false;
  dds_write(writer, &r);
}

void Bridge::releaseClient(Client& c) {
  if (c.stopping) return;
  c.stopping = true;
  c.session->requestStop();
  log("remote client %s went: its session ends", c.id.c_str());
}

void Bridge::checkClients() {
  for (Client& c : clients_) {
    if (c.stopping) continue;
    dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(requestReader_, c.publication);
    if (ep == nullptr) {
      releaseClient(c);
      continue;
    }
    dds_builtintopic_free_endpoint(ep);
    if (c.session->serverGone()) releaseClient(c);
  }
}

void Bridge::reapClients(int waitMs) {
  // At the end the bridge waits a while for sessions still serving a request,
  // then kills their workers: a device call that never returns must not keep
  // it from ending (the server releases a dead client's session itself).
  const uint64_t until = port::monotonicMs() + static_cast<uint64_t>(waitMs);
  for (;;) {
    bool waiting = false;
    for (size_t i = 0; i < clients_.size();) {
      Client& c = clients_[i];
      if (c.stopping && c.session->done()) {
        c.session->stop();
        deleteEndpoint(c.replyWriter);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      } else {
        waiting |= c.stopping;
        ++i;
      }
    }
    if (!waiting || waitMs <= 0) return;
    if (port::monotonicMs() >= until) {
      for (Client& c : clients_) c.session->killWorker();
      waitMs = 0;
    }
    dds_sleepfor(DDS_MSECS(10));
  }
}

void Bridge::run() {
  uint64_t lastWatch = 0;
  while (!stopRequested()) {
    dds_attach_t fired[4];
    dds_waitset_wait(waitset_, fired, 4, DDS_MSECS(kLoopMs));
    const uint64_t now = port::monotonicMs();
    followServer();
    if (now - lastWatch >= kWatchMs) {
      lastWatch = now;
      checkClients();
    }
    takeDemands();
    takeRequests();
    tellReaders();
    reapClients(0);
    publishBooks(false);
  }
  log("stopping: releasing every stream, card and session held in the server");
  for (Client& c : clients_) releaseClient(c);
  reapClients(5000);
  link_->stop();  // stops the streams, closes the cards, ends the session
  writers_->stop();
  // Deleting the writers unregisters the host, its cards and books: readers
  // see them go at once.
  for (dds_entity_t w : writers_->dropAllBut({})) deleteEndpoint(w);
  deleteEndpoint(hostWriter_);
  deleteEndpoint(cardWriter_);
  deleteEndpoint(booksWriter_);
  deleteEndpoint(feedStateWriter_);
  dds_delete(participant_);
  participant_ = 0;
  // The domain too: no thread of the DDS library outlives the bridge.
  dds_delete(DDS_CYCLONEDDS_HANDLE);
}

}  // namespace qiv::bridge
