// The bridge's one session with the local server (server_link.h), on the
// link's own thread: every request of the session is made from it, so the
// feeds, the open cards and the session need no lock; only the wanted set,
// the reports and the card list cross to the control thread (under mu_),
// and the server's state in atomics.
#include "bridge/server_link.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "bridge/remote_request.h"
#include "core/channel/channel_names.h"
#include "core/channel/request_block.h"
#include "core/streams/stream_kinds.h"

namespace qiv::bridge {
namespace {

constexpr int kRequestMs = 10000;     // no single request of the link waits longer
constexpr uint64_t kWatchMs = 250;    // the link looks at the server this often
constexpr int kIdleWaitMs = 20;       // and waits this long for records when every ring was empty

}  // namespace

const RecordRead* servableStream(uint16_t cardMask, const StreamKey& k, StreamSubtypes* sub, int32_t* result,
                                 std::string* why) {
  if (k.card >= kCardCount || (cardMask & (1u << k.card)) == 0) {
    *result = RES_NOT_OPEN;
    *why = "this bridge does not serve card " + std::to_string(k.card);
    return nullptr;
  }
  const RecordRead* rr = recordReadOf(k.kind);  // a family with a ring
  if (!streamSubtypesOf(k.kind, sub) || rr == nullptr) {
    *result = RES_NOT_OPEN;
    *why = "kind " + std::to_string(k.kind) + " has no records";
    return nullptr;
  }
  return rr;
}

// The shift leaves 1048576 numbers for each second of the clock, so a bridge restarted one second
// later begins above the epochs of the earlier run, unless that run used more than these.
ServerLink::ServerLink(FeedSink* sink, uint16_t cardMask) : sink_(sink), cardMask_(cardMask) {
  // Epochs never repeat on a host, across bridge restarts too: the clock, then a count.
  nextEpoch_ = static_cast<uint64_t>(std::time(nullptr)) << 20;
}

ServerLink::~ServerLink() { stop(); }

bool ServerLink::start() {
  event_ = port::createEvent(nullptr);
  if (event_ == 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

// The order matters: the thread may be waiting on the event, so the handle is closed after the
// join.
void ServerLink::stop() {
  stop_.store(true, std::memory_order_release);
  if (event_ != 0) port::setEvent(event_);
  if (thread_.joinable()) thread_.join();
  if (event_ != 0) port::closeHandle(event_);
  event_ = 0;
}

void ServerLink::want(const std::vector<StreamKey>& keys) {
  {
    std::lock_guard<std::mutex> l(mu_);
    wanted_ = keys;
  }
  if (event_ != 0) port::setEvent(event_);
}

std::vector<FeedReport> ServerLink::feeds() const {
  std::lock_guard<std::mutex> l(mu_);
  return reports_;
}

std::vector<CardReport> ServerLink::cards() const {
  std::lock_guard<std::mutex> l(mu_);
  return cards_;
}

void ServerLink::publishReports() {
  std::vector<FeedReport> r;
  r.reserve(feeds_.size());
  for (const Feed& f : feeds_) r.push_back(f.report);
  std::lock_guard<std::mutex> l(mu_);
  reports_ = std::move(r);
}

bool ServerLink::cardInUse(uint16_t card) const {
  for (const Feed& f : feeds_)
    if (f.started && f.report.key.card == card) return true;
  return false;
}

bool ServerLink::login() {
  uint32_t holder = 0;
  if (!port::runningMutexHeld(kServerRunningMutexName, &holder) || holder == 0) return false;
  client::LoginOptions lo;
  lo.answerTimeoutMs = 2000;
  lo.refusedRetries = 1;
  if (session_.login(lo) != client::Status::Ok) return false;
  serverStart_ = port::processStartTime(session_.serverPid());
  clock_ = client::ServerClock{};
  if (session_.serverClock(&clock_, kRequestMs) != client::Status::Ok) {
    session_.end(1000);
    return false;
  }
  openCards_ = 0;
  std::vector<CardReport> cards;
  RequestBlock b = session_.block();
  for (uint16_t card = 0; card < kCardCount; ++card) {
    if ((cardMask_ & (1u << card)) == 0) continue;
    b.setU16(kOffCard, card);
    int32_t r = 0;
    if (session_.request(kTypeCardManagement, kSubtypeDeviceInfo, &r, kRequestMs) != client::Status::Ok) {
      session_.end(1000);
      return false;
    }
    if (r != RES_OK) continue;  // no such card
    CardReport c;
    c.card = card;
    for (uint32_t i = 0; i < kDeviceInfoWords; ++i) c.info[i] = b.u32(kOffDeviceInfo + 4 * i);
    cards.push_back(c);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    cards_ = std::move(cards);
  }
  serverPid_.store(session_.serverPid(), std::memory_order_release);
  up_.store(true, std::memory_order_release);
  logins_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void ServerLink::lostServer() {
  up_.store(false, std::memory_order_release);
  serverPid_.store(0, std::memory_order_release);
  session_.end(1000);  // closes our channel; the server that went holds nothing of ours
  openCards_ = 0;
  for (Feed& f : feeds_) {
    f.started = false;
    f.report.state = FeedState::ServerGone;
    f.report.epoch = 0;
  }
  publishReports();
}

void ServerLink::startFeed(Feed& f) {
  const StreamKey k = f.report.key;
  f.report = FeedReport{};
  f.report.key = k;
  StreamSubtypes sub;
  const RecordRead* rr = servableStream(cardMask_, k, &sub, &f.report.result, &f.report.text);
  if (rr == nullptr) {
    f.report.state = FeedState::Refused;
    return;
  }
  f.setEvent = sub.setEvent;
  f.start = sub.start;
  f.stop = sub.stop;
  f.recordSize = rr->recordSize;
  RequestBlock b = session_.block();
  const uint16_t kind = static_cast<uint16_t>(k.kind);
  auto request = [&](uint16_t type, uint16_t subtype, int32_t* r) {
    b.setU16(kOffCard, k.card);
    b.setU16(kOffPort, k.port);
    return session_.request(type, subtype, r, kRequestMs);
  };
  int32_t r = 0;
  auto refuse = [&](const std::string& what) {
    f.report.state = FeedState::Refused;
    f.report.result = r;
    f.report.text = what + ": " + resultWords(session_, r);
  };
  auto gone = [&](client::Status st) {
    if (st == client::Status::Ok) return false;
    f.report.state = FeedState::ServerGone;
    return true;
  };
  if ((openCards_ & (1u << k.card)) == 0) {
    if (gone(request(kTypeCardManagement, kSubtypeOpenCard, &r))) return;
    if (r != RES_OK && r != RES_ALREADY_OPEN) return refuse("cannot open card " + std::to_string(k.card));
    openCards_ |= static_cast<uint16_t>(1u << k.card);
  }
  b.setU32(kOffStreamEvent, session_.giveEvent(event_));
  if (gone(request(kind, f.setEvent, &r))) return;
  if (r == RES_OK && gone(request(kind, f.start, &r))) return;
  if (r != RES_OK) {
    // The card stays open only for the feeds that use it.
    if (!cardInUse(k.card)) {
      int32_t rc;
      b.setU16(kOffCard, k.card);
      session_.request(kTypeCardManagement, kSubtypeCloseCard, &rc, kRequestMs);
      openCards_ &= static_cast<uint16_t>(~(1u << k.card));
    }
    return refuse("cannot start port " + std::to_string(k.port) + " kind " + std::to_string(k.kind));
  }
  f.started = true;
  // A large ring rides out the moments this thread is not scheduled; a server
  // that gives less (or has no ring sizes) keeps the ring it made.
  client::RingCapacity ring;
  if (gone(session_.setRingCapacity(kind, k.card, k.port, kFeedRingRecords, &ring, kRequestMs))) return;
  if (ring.result == RES_RING_SIZE && ring.available > 0)
    session_.setRingCapacity(kind, k.card, k.port, ring.available, &ring, kRequestMs);
  f.index = 0;
  f.lost = 0;
  f.report.state = FeedState::Serving;
  f.report.epoch = ++nextEpoch_;
}

void ServerLink::stopFeed(Feed& f) {
  if (!f.started) return;
  f.started = false;
  const StreamKey& k = f.report.key;
  RequestBlock b = session_.block();
  int32_t r = 0;
  b.setU16(kOffCard, k.card);
  b.setU16(kOffPort, k.port);
  if (session_.request(static_cast<uint16_t>(k.kind), f.stop, &r, kRequestMs) != client::Status::Ok) return;
  if (!cardInUse(k.card) && (openCards_ & (1u << k.card)) != 0) {
    b.setU16(kOffCard, k.card);
    session_.request(kTypeCardManagement, kSubtypeCloseCard, &r, kRequestMs);
    openCards_ &= static_cast<uint16_t>(~(1u << k.card));
  }
}

bool ServerLink::readTurn(Feed& f, std::vector<uint8_t>& buf, std::vector<uint64_t>& stamps) {
  const StreamKey& k = f.report.key;
  const uint32_t size = f.recordSize;
  const uint32_t room = kFeedBatchBytes / size;
  uint32_t filled = 0;
  uint32_t lostBefore = f.lost;
  bool more = true;
  bool stamped = true;  // every read of the batch gave the server's stamps
  if (stamps.size() < room) stamps.resize(room);
  // One turn is at most one batch, so a busy stream never starves the others.
  while (more && filled < room) {
    client::RecordsRead got;
    client::Status st = session_.readRecords(static_cast<uint16_t>(k.kind), k.card, k.port,
                                             buf.data() + static_cast<size_t>(filled) * size, (room - filled) * size,
                                             stamps.data() + filled, &got, kRequestMs);
    if (st != client::Status::Ok) {
      f.report.state = FeedState::ServerGone;
      break;
    }
    if (got.result != RES_OK) {
      f.report.state = FeedState::Refused;
      f.report.result = got.result;
      f.report.text = "the stream ended: " + resultWords(session_, got.result);
      break;
    }
    if (got.count > 0 && !got.stamped) stamped = false;
    filled += got.count;
    if (got.count > 0) f.lost = got.lostCount;
    more = got.more;
  }
  if (filled == 0) return false;
  FeedBatch batch;
  batch.epoch = f.report.epoch;
  batch.firstIndex = f.index;
  batch.recordSize = size;
  batch.count = filled;
  batch.lostBefore = lostBefore;
  batch.lostAfter = f.lost;
  batch.data = buf.data();
  if (stamped && clock_.result == RES_OK) {
    for (uint32_t i = 0; i < filled; ++i) stamps[i] = clock_.wallOf(stamps[i]);
    batch.stamps = stamps.data();
  }
  if (sink_->publish(k, batch)) f.report.published += filled;
  else f.report.dropped += filled;
  f.index += filled;
  return true;
}

void ServerLink::run() {
  std::vector<uint8_t> buf(kFeedBatchBytes);
  std::vector<uint64_t> stamps;  // one per record of a batch
  uint64_t lastWatch = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    const uint64_t now = port::monotonicMs();
    if (!up_.load(std::memory_order_acquire)) {
      if (now - lastWatch >= kWatchMs) {
        lastWatch = now;
        if (login()) {
          for (Feed& f : feeds_) f.report.state = FeedState::Starting;
        }
      }
      if (!up_.load(std::memory_order_acquire)) {
        publishReports();
        port::waitEvent(event_, kIdleWaitMs * 5);
        continue;
      }
    } else if (now - lastWatch >= kWatchMs) {
      lastWatch = now;
      uint32_t holder = 0;
      const uint32_t pid = serverPid_.load(std::memory_order_acquire);
      if (!port::runningMutexHeld(kServerRunningMutexName, &holder) || holder != pid ||
          port::processStartTime(pid) != serverStart_) {
        lostServer();
        continue;
      }
    }
    // The wanted set: feeds nobody wants stop (and their card closes after
    // its last), wanted streams without a feed get one.
    std::vector<StreamKey> wanted;
    {
      std::lock_guard<std::mutex> l(mu_);
      wanted = wanted_;
    }
    for (size_t i = 0; i < feeds_.size();) {
      bool keep = false;
      for (const StreamKey& k : wanted) keep |= k == feeds_[i].report.key;
      if (keep) { ++i; continue; }
      Feed f = feeds_[i];
      feeds_.erase(feeds_.begin() + static_cast<long>(i));
      stopFeed(f);
    }
    for (const StreamKey& k : wanted) {
      bool have = false;
      for (const Feed& f : feeds_) have |= f.report.key == k;
      if (have || feeds_.size() >= kMaxFeeds) continue;
      Feed f;
      f.report.key = k;
      feeds_.push_back(f);
    }
    bool gone = false;
    for (Feed& f : feeds_) {
      if (f.report.state == FeedState::Starting) startFeed(f);
      gone |= f.report.state == FeedState::ServerGone;
    }
    bool read = false, full = false;
    for (Feed& f : feeds_) {
      if (f.report.state != FeedState::Serving) continue;
      if (!sink_->hasRoom()) {
        full = true;
        break;
      }
      read |= readTurn(f, buf, stamps);
      gone |= f.report.state == FeedState::ServerGone;
    }
    if (gone) {
      lostServer();
      continue;
    }
    publishReports();
    // The server's event says there are records, but the sink has no room:
    // look again in a millisecond.
    if (full && !read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else if (!read) port::waitEvent(event_, kIdleWaitMs);
  }
  for (Feed& f : feeds_) if (up_.load(std::memory_order_acquire)) stopFeed(f);
  feeds_.clear();
  if (session_.loggedIn()) session_.end();
  up_.store(false, std::memory_order_release);
  publishReports();
}

}  // namespace qiv::bridge
