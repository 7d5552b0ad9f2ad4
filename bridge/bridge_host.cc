// The bridge's side of the local server (bridge.h): following its logins,
// and publishing the host, its cards and the server's books for every reader
// of the domain. What is published is durable: a CardInfo is out for exactly
// the cards of cardsPublished_, and books go out only when they changed, at
// most every kBooksMs (and at once on a change of the server).
#include <algorithm>
#include <cstring>
#include <vector>

#include "bridge/bridge.h"
#include "core/channel/card_models.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

constexpr uint64_t kBooksMs = 500;   // books are published at most this often

}  // namespace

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
    ci.host = keyField(opt_.host);
    ci.card = c;
    dds_dispose(cardWriter_, &ci);
  }
  cardsPublished_ = 0;
}

void Bridge::publishHost() {
  qivdds_HostInfo h{};
  h.host = keyField(opt_.host);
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
    ci.host = keyField(opt_.host);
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
  bs.host = keyField(opt_.host);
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

}  // namespace qiv::bridge
