// /metrics in Prometheus's text format (metrics.h states the rules).
#include "web/metrics.h"

#include <map>
#include <tuple>

#include "core/streams/stream_kinds.h"

namespace qiv::web {

// Escapes a label value in one pass, so added backslashes are not escaped again: a"b becomes a\"b.
// Every byte other than backslash, quote and newline passes unchanged.
std::string promLabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

namespace {

// Writes the HELP and TYPE lines, which have to come before the samples of the same name. The help
// text goes in unescaped, so it must not contain a newline or a backslash.
void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// Writes one sample line, such as qiv_card_open{card="3"} 1. Labels come without braces and with
// their values already escaped. The value is unsigned, so a negative number passed in would come
// out as a huge one.
void sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += std::to_string(value);
  *out += '\n';
}

// The shared label set of every per-stream sample. All values are numbers, so nothing needs
// escaping.
std::string streamLabels(uint16_t card, uint16_t port, uint32_t kind) {
  return "card=\"" + std::to_string(card) + "\",port=\"" + std::to_string(port) + "\",kind=\"" +
         std::to_string(kind) + "\"";
}

// Totals over all subscriptions that one client process has to one stream.
struct SubSum {
  std::string program;
  int64_t fill = 0, capacity = 0;
  uint64_t lost = 0, filtered = 0;
  uint32_t started = 0;
};

}  // namespace

// Writes qivweb's own figures first and the server's after them, each family complete before the
// next begins. books.status must point to a block even when books.have is false, because it is
// dereferenced before that check.
std::string renderMetrics(const Books& books, const WebCounts& web) {
  std::string out;
  out.reserve(8192);
  const StatusBlock& st = *books.status;
  family(&out, "qiv_server_up", "gauge", "Whether a running server's status block was read (1) or not (0).");
  sample(&out, "qiv_server_up", "", books.have ? 1 : 0);
  family(&out, "qiv_web_failed_logins_total", "counter", "Credentials qivweb refused since it started.");
  sample(&out, "qiv_web_failed_logins_total", "", web.failedLogins);
  family(&out, "qiv_web_rate_limited_requests_total", "counter",
         "Requests qivweb refused since it started because their address failed to log in too often.");
  sample(&out, "qiv_web_rate_limited_requests_total", "", web.limitedLogins);
  family(&out, "qiv_web_pages", "gauge", "Pages connected to qivweb now (WebSockets).");
  sample(&out, "qiv_web_pages", "", web.pages);
  family(&out, "qiv_web_live_view_records_total", "counter",
         "Records qivweb's live view read from the stream since it began reading it (a page views it).");
  for (const ReadCount& r : web.reads)
    sample(&out, "qiv_web_live_view_records_total", streamLabels(r.key.card, r.key.port, r.key.kind), r.records);
  // Without a status block the server's families are absent rather than zero, so a stopped server
  // does not look like an idle one; qiv_server_up tells the two apart.
  if (!books.have) return out;

  family(&out, "qiv_sessions", "gauge", "Client sessions logged in to the server.");
  sample(&out, "qiv_sessions", "", st.sessionCount);
  family(&out, "qiv_sessions_resumed_total", "counter",
         "Sessions that resumed on this server after the one before it went away, since it started.");
  sample(&out, "qiv_sessions_resumed_total", "", st.resumedSessions);
  family(&out, "qiv_card_open_records", "gauge", "Card-open records: one for each client holding each card open.");
  sample(&out, "qiv_card_open_records", "", st.cardRecordCount);
  family(&out, "qiv_cards_in_use", "gauge", "Distinct cards that some client holds open.");
  sample(&out, "qiv_cards_in_use", "", books.cardsInUse());
  family(&out, "qiv_given_events", "gauge", "Events clients gave to the server that it still holds.");
  sample(&out, "qiv_given_events", "", st.giftCount);

  // Each card record stands for one client, so counting records per card gives its holders:
  // records for cards 0, 0 and 2 give 2, 0, 1. Card numbers outside the array are skipped.
  uint32_t holders[kCardCount] = {};
  for (uint32_t i = 0; i < st.cardRecordCount; ++i)
    if (st.cards[i].card < kCardCount) ++holders[st.cards[i].card];
  family(&out, "qiv_card_open", "gauge", "Whether some client holds the card open (1) or none (0).");
  // Every card gets a sample, including those at 0, so a card's series continues after its last
  // client closes it.
  for (int c = 0; c < kCardCount; ++c)
    sample(&out, "qiv_card_open", "card=\"" + std::to_string(c) + "\"", holders[c] > 0 ? 1 : 0);
  family(&out, "qiv_card_clients", "gauge", "Clients holding the card open.");
  for (int c = 0; c < kCardCount; ++c) sample(&out, "qiv_card_clients", "card=\"" + std::to_string(c) + "\"", holders[c]);

  // Entries with the same key are added together, because a label set may appear only once in a
  // family. The map also keeps the order of the lines steady between scrapes.
  std::map<StreamKey, std::pair<uint32_t, uint32_t>> streams;  // subscribers, started
  for (uint32_t i = 0; i < st.streamCount; ++i) {
    auto& v = streams[{st.streams[i].card, st.streams[i].port, st.streams[i].kind}];
    v.first += st.streams[i].subscriberCount;
    v.second += st.streams[i].startedCount;
  }
  // Records each stream's thread handed out since the stream was registered
  // (a server whose status block is older than version 3 has none).
  if (st.version >= 3) {
    // streamRecords runs parallel to streams: the same index i means the same stream in both.
    std::map<StreamKey, uint64_t> delivered;
    for (uint32_t i = 0; i < st.streamCount; ++i)
      delivered[{st.streams[i].card, st.streams[i].port, st.streams[i].kind}] += st.streamRecords[i];
    family(&out, "qiv_stream_records_delivered_total", "counter",
           "Records the stream's thread read from the device and handed to its subscriptions' rings.");
    for (const auto& [k, v] : delivered)
      sample(&out, "qiv_stream_records_delivered_total", streamLabels(k.card, k.port, k.kind), v);
  }
  family(&out, "qiv_stream_subscribers", "gauge", "Subscriptions to the stream.");
  for (const auto& [k, v] : streams) sample(&out, "qiv_stream_subscribers", streamLabels(k.card, k.port, k.kind), v.first);
  family(&out, "qiv_stream_started_subscribers", "gauge", "Subscriptions to the stream that are started.");
  for (const auto& [k, v] : streams)
    sample(&out, "qiv_stream_started_subscribers", streamLabels(k.card, k.port, k.kind), v.second);

  // The key holds exactly the values that go into the labels, so two subscriptions of one process
  // to the same stream become one sample. Fills of 10 and 5 are reported as 15.
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, SubSum> subs;
  for (uint32_t i = 0; i < st.subscriptionCount; ++i) {
    const StatusSubscription& s = st.subscriptions[i];
    SubSum& sum = subs[std::make_tuple(s.clientPid, s.card, s.port, s.kind)];
    sum.program = books.program(s.clientPid);
    // Negative counts and capacities are taken as 0, so they neither lower the sum of other
    // subscriptions nor wrap when sample() receives them as unsigned.
    sum.fill += s.count > 0 ? s.count : 0;
    sum.capacity += s.capacity > 0 ? s.capacity : 0;
    sum.lost += s.lostCount;
    // Summed whatever the block's version, but written out below only from version 3 on.
    sum.filtered += st.subscriptionFiltered[i];
    sum.started += s.started ? 1 : 0;
  }
  // The tuple positions follow make_tuple above: pid, card, port, kind. The program name is free
  // text, so it is the one value that has to be escaped.
  auto subLabels = [](const auto& key, const SubSum& s) {
    return "pid=\"" + std::to_string(std::get<0>(key)) + "\",program=\"" + promLabelValue(s.program) + "\"," +
           streamLabels(std::get<1>(key), std::get<2>(key), std::get<3>(key));
  };
  // The map is walked once per family instead of writing all values of a subscription together,
  // since the text format wants a family's samples in one group.
  family(&out, "qiv_subscription_ring_fill_records", "gauge", "Unread records in the subscription's ring.");
  for (const auto& [k, s] : subs) sample(&out, "qiv_subscription_ring_fill_records", subLabels(k, s), s.fill);
  family(&out, "qiv_subscription_ring_capacity_records", "gauge",
         "Records the subscription's ring holds (0: a stream of events only).");
  for (const auto& [k, s] : subs) sample(&out, "qiv_subscription_ring_capacity_records", subLabels(k, s), s.capacity);
  family(&out, "qiv_subscription_lost_records_total", "counter",
         "Records the subscription's ring dropped because it was full (its lostCount).");
  for (const auto& [k, s] : subs) sample(&out, "qiv_subscription_lost_records_total", subLabels(k, s), s.lost);
  if (st.version >= 3) {
    family(&out, "qiv_subscription_filtered_records_total", "counter",
           "Records the subscription's filters kept out of its ring since it was started (not lost).");
    for (const auto& [k, s] : subs) sample(&out, "qiv_subscription_filtered_records_total", subLabels(k, s), s.filtered);
  }
  family(&out, "qiv_subscription_started", "gauge", "Whether the subscription is started (1) or not (0).");
  // The sum counts started subscriptions and is reduced to a flag: a process with two of three
  // started reports 1, and 0 only when none is.
  for (const auto& [k, s] : subs) sample(&out, "qiv_subscription_started", subLabels(k, s), s.started > 0 ? 1 : 0);
  return out;
}

}  // namespace qiv::web
