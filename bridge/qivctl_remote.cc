// qivctl-remote: the cards of other machines, through their bridges over DDS.
// `qivctl --remote ...` runs it with the same arguments.
//   qivctl --remote [--domain N] (--security DIR | --insecure) [--wait MS] cards|status
//   qivctl --remote ... dump HOST CARD PORT KIND [--count N] [--best-effort]
//   qivctl --remote ... call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]
// --json prints one JSON object per line, as qivctl does. Every failure exits
// non-zero (1; 2 for bad usage; 3 from call when result is not 1).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bridge/dds_link.h"
#include "bridge/platform.h"
#include "bridge/remote_request.h"
#include "cli/cli_values.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"
#include "core/families/record_reads.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"

namespace {

using namespace qiv::bridge;
using qiv::cli::jsonString;
using qiv::cli::parseFieldValue;
using qiv::cli::parseUnsigned;

bool g_json = false;
LinkOptions g_link;
bool g_linkGiven = false;
int g_waitMs = 2000;  // how long cards and status listen for hosts; how long dump and call wait for a bridge

int fail(const std::string& what) {
  if (g_json) std::printf("{\"error\":%s}\n", jsonString(what.c_str()).c_str());
  else std::fprintf(stderr, "qivctl: %s\n", what.c_str());
  return 1;
}

// The participant and the topics one command uses; deleted whole at the end
// (which also ends every demand and unregisters every instance of ours),
// with the domain, so that no thread of the DDS library outlives main.
struct Link {
  dds_entity_t pp = -1;
  ~Link() {
    if (pp > 0) dds_delete(pp);
    dds_delete(DDS_CYCLONEDDS_HANDLE);
  }
  bool open(std::string* why) {
    pp = makeParticipant(g_link, why);
    return pp > 0;
  }
};

bool waitMatched(dds_entity_t writer, int ms) {
  for (uint64_t until = qiv::port::monotonicMs() + ms;;) {
    dds_publication_matched_status_t st;
    if (dds_get_publication_matched_status(writer, &st) == DDS_RETCODE_OK && st.current_count > 0) return true;
    if (stopRequested() || qiv::port::monotonicMs() >= until) return false;
    dds_sleepfor(DDS_MSECS(20));
  }
}

std::string text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// ---- cards and status ---------------------------------------------------------

struct HostView {
  qivdds_HostInfo host{};
  std::vector<std::string> cardLines, cardJson;
  std::vector<std::string> statusLines, statusJson;
};

int cmdList(bool status) {
  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  dds_entity_t ht = makeTopic(l.pp, Topic::Host), ct = makeTopic(l.pp, Topic::Card), bt = makeTopic(l.pp, Topic::Books);
  dds_entity_t hr = makeReader(l.pp, ht, Topic::Host, kAllHostsPartition);
  dds_entity_t cr = makeReader(l.pp, ct, Topic::Card, kAllHostsPartition);
  dds_entity_t br = makeReader(l.pp, bt, Topic::Books, kAllHostsPartition);
  if (hr < 0 || cr < 0 || br < 0) return fail(std::string("cannot read the hosts (not permitted?): ") + dds_strretcode(hr < 0 ? hr : cr < 0 ? cr : br));
  // Durable data: every bridge's host, cards and books reach us once we
  // have discovered it; listen for a while.
  for (uint64_t until = qiv::port::monotonicMs() + g_waitMs; qiv::port::monotonicMs() < until && !stopRequested();)
    dds_sleepfor(DDS_MSECS(20));
  std::map<std::string, HostView> hosts;
  {
    void* samples[64] = {nullptr};
    dds_sample_info_t infos[64];
    int n;
    while ((n = dds_take_mask(hr, samples, infos, 64, 64, DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        const auto& h = *static_cast<const qivdds_HostInfo*>(samples[i]);
        hosts[text(h.host, sizeof h.host)].host = h;
      }
      dds_return_loan(hr, samples, n);
    }
  }
  if (!status) {
    std::map<std::string, std::map<uint16_t, std::pair<std::string, std::string>>> cards;
    void* samples[64] = {nullptr};
    dds_sample_info_t infos[64];
    int n;
    while ((n = dds_take_mask(cr, samples, infos, 64, 64, DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        const auto& c = *static_cast<const qivdds_CardInfo*>(samples[i]);
        std::string list, json;
        for (uint32_t k = 0; k < c.streams._length; ++k) {
          const qivdds_StreamRef& s = c.streams._buffer[k];
          list += std::string(k ? " " : "") + "(" + std::to_string(s.port) + "," + std::to_string(s.kind) + ")";
          json += std::string(k ? "," : "") + "{\"port\":" + std::to_string(s.port) + ",\"kind\":" + std::to_string(s.kind) + "}";
        }
        if (c.passThrough) list += " pass-through";
        const std::string host = text(c.host, sizeof c.host);
        char line[1024], js[2048];
        std::snprintf(line, sizeof line, "  card %u: model %u, info %u %u %u %u, streams %s", c.card, c.model, c.info[0],
                      c.info[1], c.info[2], c.info[3], list.c_str());
        std::snprintf(js, sizeof js,
                      "{\"host\":%s,\"card\":%u,\"model\":%u,\"info\":[%u,%u,%u,%u],\"streams\":[%s],\"pass_through\":%s}",
                      jsonString(host.c_str()).c_str(), c.card, c.model, c.info[0], c.info[1], c.info[2], c.info[3],
                      json.c_str(), c.passThrough ? "true" : "false");
        cards[host][c.card] = {line, js};
      }
      dds_return_loan(cr, samples, n);
    }
    for (auto& [host, m] : cards)
      for (auto& [card, lj] : m) {
        hosts[host].cardLines.push_back(lj.first);
        hosts[host].cardJson.push_back(lj.second);
      }
  } else {
    void* samples[16] = {nullptr};
    dds_sample_info_t infos[16];
    int n;
    while ((n = dds_take_mask(br, samples, infos, 16, 16, DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        const auto& b = *static_cast<const qivdds_BookState*>(samples[i]);
        const std::string host = text(b.host, sizeof b.host);
        HostView& v = hosts[host];
        const std::string hj = jsonString(host.c_str());
        char line[512];
        auto add = [&](const std::string& l, const std::string& j) {
          v.statusLines.push_back(l);
          v.statusJson.push_back(j);
        };
        add("  sessions: " + std::to_string(b.sessions._length) + " (of which the bridge holds " +
                std::to_string(b.remoteSessions) + " for remote clients), streams served: " + std::to_string(b.feeds),
            "{\"host\":" + hj + ",\"sessions\":" + std::to_string(b.sessions._length) + ",\"remote_sessions\":" +
                std::to_string(b.remoteSessions) + ",\"feeds\":" + std::to_string(b.feeds) + "}");
        for (uint32_t k = 0; k < b.sessions._length; ++k)
          add("    client pid " + std::to_string(b.sessions._buffer[k]),
              "{\"host\":" + hj + ",\"session\":true,\"pid\":" + std::to_string(b.sessions._buffer[k]) + "}");
        add("  open cards: " + std::to_string(b.cards._length) + " record(s)", "");
        for (uint32_t k = 0; k < b.cards._length; ++k) {
          const qivdds_BookCard& c = b.cards._buffer[k];
          std::snprintf(line, sizeof line, "    card %u held by pid %u", c.card, c.pid);
          add(line, "{\"host\":" + hj + ",\"open\":true,\"card\":" + std::to_string(c.card) + ",\"pid\":" +
                        std::to_string(c.pid) + ",\"unsubscribed\":" + std::to_string(c.unsubscribed) + "}");
        }
        add("  streams: " + std::to_string(b.streams._length), "");
        for (uint32_t k = 0; k < b.streams._length; ++k) {
          const qivdds_BookStream& s = b.streams._buffer[k];
          std::snprintf(line, sizeof line, "    stream %u: card %u port %u kind %u, %u subscriber(s), %u started",
                        s.index, s.card, s.port, s.kind, s.subscribers, s.started);
          char js[512];
          std::snprintf(js, sizeof js,
                        "{\"host\":%s,\"stream\":%u,\"card\":%u,\"port\":%u,\"kind\":%u,\"subscribers\":%u,\"started\":%u}",
                        hj.c_str(), s.index, s.card, s.port, s.kind, s.subscribers, s.started);
          add(line, js);
        }
        add("  subscriptions: " + std::to_string(b.subscriptions._length), "");
        for (uint32_t k = 0; k < b.subscriptions._length; ++k) {
          const qivdds_BookSubscription& s = b.subscriptions._buffer[k];
          std::snprintf(line, sizeof line, "    pid %u: card %u port %u kind %u, %d/%d records, %u lost", s.pid, s.card,
                        s.port, s.kind, s.fill, s.capacity, s.lost);
          char js[512];
          std::snprintf(js, sizeof js,
                        "{\"host\":%s,\"subscription\":true,\"pid\":%u,\"card\":%u,\"port\":%u,\"kind\":%u,\"fill\":%d,"
                        "\"capacity\":%d,\"lost\":%u}",
                        hj.c_str(), s.pid, s.card, s.port, s.kind, s.fill, s.capacity, s.lost);
          add(line, js);
        }
        add("  given events held: " + std::to_string(b.givenEvents),
            "{\"host\":" + hj + ",\"given_events\":" + std::to_string(b.givenEvents) + "}");
      }
      dds_return_loan(br, samples, n);
    }
  }
  if (hosts.empty()) return fail("no bridge answered on domain " + std::to_string(g_link.domain));
  for (auto& [name, v] : hosts) {
    const qivdds_HostInfo& h = v.host;
    const bool serving = h.state == 1;
    if (g_json)
      std::printf("{\"host\":%s,\"bridge_pid\":%u,\"server_pid\":%u,\"state\":%s,\"secure\":%s}\n",
                  jsonString(name.c_str()).c_str(), h.bridgePid, h.serverPid, serving ? "\"serving\"" : "\"server gone\"",
                  h.secure ? "true" : "false");
    else
      std::printf("host %s: %s, bridge pid %u%s\n", name.c_str(),
                  serving ? ("server running, pid " + std::to_string(h.serverPid)).c_str() : "server gone", h.bridgePid,
                  h.secure ? "" : ", UNSECURED");
    const auto& lines = status ? v.statusLines : v.cardLines;
    const auto& json = status ? v.statusJson : v.cardJson;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (g_json) {
        if (!json[i].empty()) std::printf("%s\n", json[i].c_str());
      } else {
        std::printf("%s\n", lines[i].c_str());
      }
    }
  }
  return 0;
}

// ---- dump ------------------------------------------------------------------

int cmdDump(int argc, char** argv) {
  const char* kUsage =
      "usage: qivctl --remote dump HOST CARD PORT KIND [--count N] [--best-effort] [--stats] [--seconds S]";
  long limit = -1;
  bool bestEffort = false;
  // --stats: no record lines, only the counts with the rate and the records'
  // latency (from the time the device made them, on one clock: the hosts
  // must share it, as network namespaces of one machine do). --seconds S
  // ends the dump S seconds after its first record.
  bool stats = false;
  double seconds = 0;
  std::vector<const char*> pos;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
      unsigned long n;
      if (!parseUnsigned(argv[++i], 10, 0x7FFFFFFF, &n)) return fail(std::string("bad --count: ") + argv[i]);
      limit = static_cast<long>(n);
    } else if (!std::strcmp(argv[i], "--best-effort")) {
      bestEffort = true;
    } else if (!std::strcmp(argv[i], "--stats")) {
      stats = true;
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      unsigned long n;
      if (!parseUnsigned(argv[++i], 10, 86400, &n) || n == 0) return fail(std::string("bad --seconds: ") + argv[i]);
      seconds = static_cast<double>(n);
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.size() != 4) return fail(kUsage);
  const std::string host = pos[0];
  unsigned long card, port, kind;
  if (!validHostName(host)) return fail("bad HOST: " + host);
  if (!parseUnsigned(pos[1], 10, 15, &card)) return fail(std::string("bad CARD (0 to 15): ") + pos[1]);
  if (!parseUnsigned(pos[2], 10, 0xFFFF, &port)) return fail(std::string("bad PORT: ") + pos[2]);
  if (!parseUnsigned(pos[3], 10, 0xFFFF, &kind)) return fail(std::string("bad KIND: ") + pos[3]);
  const qiv::RecordRead* rr = qiv::recordReadOf(static_cast<uint32_t>(kind));
  if (rr == nullptr) return fail("kind " + std::to_string(kind) + " has no records to dump");

  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  const std::string me = participantIdOf(l.pp);
  dds_entity_t dt = makeTopic(l.pp, Topic::Demand), ft = makeTopic(l.pp, Topic::FeedState),
               rt = makeTopic(l.pp, Topic::Records);
  dds_entity_t dw = makeWriter(l.pp, dt, Topic::Demand, hostPartition(host));
  dds_entity_t fr = makeReader(l.pp, ft, Topic::FeedState, hostPartition(host));
  dds_entity_t rr2 = makeReader(l.pp, rt, Topic::Records,
                                streamPartition(host, static_cast<uint16_t>(card), static_cast<uint16_t>(port),
                                                static_cast<uint32_t>(kind)),
                                bestEffort);
  if (dw < 0 || fr < 0 || rr2 < 0)
    return fail(std::string("cannot read host ") + host + "'s streams (not permitted?): " +
                dds_strretcode(dw < 0 ? dw : fr < 0 ? fr : rr2));
  if (!waitMatched(dw, std::max(g_waitMs, 5000))) return fail("no bridge of host " + host + " answers on domain " + std::to_string(g_link.domain));
  qivdds_Demand d{};
  setText(d.host, host);
  d.card = static_cast<uint16_t>(card);
  d.port = static_cast<uint16_t>(port);
  d.kind = static_cast<uint32_t>(kind);
  setText(d.reader, me);
  if (dds_write(dw, &d) != DDS_RETCODE_OK) return fail("cannot ask for the stream");
  if (!g_json)
    std::fprintf(stderr, "dumping card %lu port %lu kind %lu of host %s; Ctrl-C stops\n", card, port, kind, host.c_str());

  dds_entity_t ws = dds_create_waitset(l.pp);
  dds_set_status_mask(rr2, DDS_DATA_AVAILABLE_STATUS);
  dds_set_status_mask(fr, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(ws, rr2, 1);
  dds_waitset_attach(ws, fr, 2);
  const uint32_t size = rr->recordSize, presenceAt = rr->presenceOffset;
  uint64_t total = 0, gaps = 0, netLost = 0, lostDone = 0, lostNow = 0, restarts = 0;
  uint64_t epoch = 0, expected = 0, lostBase = 0;
  uint32_t lastSeq = 0;
  bool haveSeq = false;
  int rc = 0;
  std::vector<uint32_t> latencies;  // microseconds, at most kMaxLatencies
  constexpr size_t kMaxLatencies = 4u << 20;
  uint64_t firstUs = 0, lastUs = 0;
  auto nowUs = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  };
  auto timeUp = [&] { return seconds > 0 && firstUs != 0 && nowUs() - firstUs >= seconds * 1e6; };
  while (!stopRequested() && (limit < 0 || static_cast<long>(total) < limit) && rc == 0 && !timeUp()) {
    dds_attach_t fired[2];
    dds_waitset_wait(ws, fired, 2, DDS_MSECS(200));
    // What the bridge says of our demand.
    void* fs[8] = {nullptr};
    dds_sample_info_t fi[8];
    int n;
    while ((n = dds_take(fr, fs, fi, 8, 8)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!fi[i].valid_data) continue;
        const auto& s = *static_cast<const qivdds_FeedState*>(fs[i]);
        if (text(s.reader, sizeof s.reader) != me || s.card != card || s.port != port || s.kind != kind) continue;
        const std::string t = printable(text(s.text, sizeof s.text));
        if (s.state == 2) {
          rc = fail("host " + host + " refused the stream" + (s.result ? " (result " + std::to_string(s.result) + ")" : "") + ": " + t);
        } else if (s.state == 3) {
          if (g_json) std::printf("{\"host\":%s,\"state\":\"server gone\"}\n", jsonString(host.c_str()).c_str());
          else std::fprintf(stderr, "qivctl: host %s: server gone; waiting for it to serve again\n", host.c_str());
        }
      }
      dds_return_loan(fr, fs, n);
    }
    if (rc != 0) break;
    void* bs[64] = {nullptr};
    dds_sample_info_t bi[64];
    while (rc == 0 && (limit < 0 || static_cast<long>(total) < limit) && (n = dds_take(rr2, bs, bi, 64, 64)) > 0) {
      for (int i = 0; i < n && (limit < 0 || static_cast<long>(total) < limit); ++i) {
        if (!bi[i].valid_data) continue;
        const auto& b = *static_cast<const qivdds_RecordBatch*>(bs[i]);
        // A sample that does not hold what it says is not read.
        if (b.recordSize != size || b.count > b.data._length / size || b.data._length != b.count * size) continue;
        if (b.epoch != epoch) {
          // A new feed: the bridge started the stream anew (its server came
          // back, or it had lost sight of us). Its indices start again.
          if (epoch != 0) {
            ++restarts;
            lostDone += lostNow;
            lostNow = 0;
            if (!g_json) std::fprintf(stderr, "qivctl: host %s: the stream began anew\n", host.c_str());
          }
          epoch = b.epoch;
          expected = b.firstIndex;
          lostBase = b.lostBefore;
        }
        if (b.firstIndex > expected) netLost += b.firstIndex - expected;
        if (b.firstIndex < expected) continue;  // already seen
        expected = b.firstIndex + b.count;
        lostNow = b.lostAfter >= lostBase ? b.lostAfter - lostBase : 0;
        const uint64_t arrived = nowUs();
        if (firstUs == 0) firstUs = arrived;
        lastUs = arrived;
        for (uint32_t k = 0; k < b.count && (limit < 0 || static_cast<long>(total) < limit); ++k) {
          const uint8_t* rec = b.data._buffer + static_cast<size_t>(k) * size;
          uint32_t presence, rkind, seq;
          uint16_t rcard, rport;
          std::memcpy(&presence, rec + presenceAt, 4);
          std::memcpy(&rcard, rec + qiv::sim::kRecCardAt, 2);
          std::memcpy(&rport, rec + qiv::sim::kRecPortAt, 2);
          std::memcpy(&rkind, rec + qiv::sim::kRecKindAt, 4);
          std::memcpy(&seq, rec + qiv::sim::kRecSeqAt, 4);
          const bool overflow = presence & qiv::OVERFLOW_MARK;
          if (haveSeq && seq != lastSeq + 1) ++gaps;
          lastSeq = seq;
          haveSeq = true;
          ++total;
          if (stats) {
            uint64_t made;
            std::memcpy(&made, rec + qiv::sim::kRecTimeAt, 8);
            if (latencies.size() < kMaxLatencies && made <= arrived)
              latencies.push_back(static_cast<uint32_t>(std::min<uint64_t>(arrived - made, 0xFFFFFFFFu)));
            continue;
          }
          if (g_json)
            std::printf("{\"card\":%u,\"port\":%u,\"kind\":%u,\"seq\":%u,\"overflow\":%s}\n", rcard, rport, rkind, seq,
                        overflow ? "true" : "false");
          else
            std::printf("card %u port %u kind %u seq %u%s\n", rcard, rport, rkind, seq,
                        overflow ? " OVERFLOW (records were lost before this one)" : "");
        }
      }
      dds_return_loan(rr2, bs, n);
    }
  }
  // Our demand ends with the participant (the bridge sees it disposed).
  dds_dispose(dw, &d);
  if (rc != 0) return rc;
  const uint64_t lost = lostDone + lostNow;
  if (stats) {
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      return latencies.empty() ? 0u : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
    };
    const double span = lastUs > firstUs ? (lastUs - firstUs) / 1e6 : 0;
    std::printf("{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu,\"net_lost\":%llu,\"restarts\":%llu,\"seconds\":%.3f,"
                "\"rate\":%.0f,\"latency_p50_us\":%u,\"latency_p99_us\":%u}\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(netLost),
                static_cast<unsigned long long>(restarts), span, span > 0 ? total / span : 0.0, pct(0.5), pct(0.99));
    return 0;
  }
  if (g_json) {
    std::printf("{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu,\"net_lost\":%llu,\"restarts\":%llu}\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(netLost),
                static_cast<unsigned long long>(restarts));
  } else {
    if (netLost != 0 || bestEffort)
      std::fprintf(stderr, "%llu records lost on the network path\n", static_cast<unsigned long long>(netLost));
    if (restarts != 0)
      std::fprintf(stderr, "the stream began anew %llu time(s); records made in between were not received\n",
                   static_cast<unsigned long long>(restarts));
    std::fprintf(stderr, "%llu records received, %llu lost, %llu sequence gaps\n", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps));
  }
  return 0;
}

// ---- call --------------------------------------------------------------------

int cmdCall(int argc, char** argv) {
  if (argc < 3) return fail("usage: qivctl --remote call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]");
  const std::string host = argv[0];
  unsigned long type = 0, subtype = 0;
  if (!validHostName(host)) return fail("bad HOST: " + host);
  if (!parseUnsigned(argv[1], 0, 0xFFFF, &type)) return fail(std::string("bad TYPE: ") + argv[1]);
  if (!parseUnsigned(argv[2], 0, 0xFFFF, &subtype)) return fail(std::string("bad SUBTYPE: ") + argv[2]);
  std::vector<uint8_t> before(qiv::kRequestBlockSize, 0);
  std::vector<BlockPiece> pieces;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    size_t colon = a.find(':'), eq = a.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon)
      return fail(std::string("bad argument (want TYPE:OFFSET=VALUE): ") + argv[i]);
    std::string t = a.substr(0, colon), v = a.substr(eq + 1);
    size_t width = t == "u8" ? 1 : t == "u16" ? 2 : t == "u32" ? 4 : t == "str" ? v.size() + 1 : 0;
    unsigned long off = 0;
    if (width == 0 || !parseUnsigned(a.substr(colon + 1, eq - colon - 1).c_str(), 0, qiv::kRequestBlockSize, &off) ||
        off < qiv::kOffArgs || width > qiv::kRequestBlockSize - off)
      return fail(std::string("bad argument (type u8, u16, u32 or str; offset 524 to 9999): ") + argv[i]);
    BlockPiece p;
    p.offset = static_cast<uint16_t>(off);
    if (t == "str") {
      p.bytes.assign(v.begin(), v.end());
      p.bytes.push_back(0);
    } else {
      uint32_t value = 0;
      if (!parseFieldValue(v.c_str(), width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF, &value))
        return fail(std::string("bad argument value (too large or not a number): ") + argv[i]);
      p.bytes.resize(width);
      std::memcpy(p.bytes.data(), &value, width);
    }
    std::memcpy(before.data() + p.offset, p.bytes.data(), p.bytes.size());
    pieces.push_back(std::move(p));
  }
  if (const char* bad = checkRemoteRequest(static_cast<uint16_t>(type), static_cast<uint16_t>(subtype), pieces))
    return fail(bad);

  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  const std::string me = participantIdOf(l.pp);
  dds_entity_t qt = makeTopic(l.pp, Topic::Request), pt = makeTopic(l.pp, Topic::Reply);
  dds_entity_t qw = makeWriter(l.pp, qt, Topic::Request, hostPartition(host));
  dds_entity_t pr = makeReader(l.pp, pt, Topic::Reply, replyPartition(host, me));
  if (qw < 0 || pr < 0)
    return fail(std::string("cannot send requests to host ") + host + " (not permitted?): " + dds_strretcode(qw < 0 ? qw : pr));
  if (!waitMatched(qw, std::max(g_waitMs, 5000))) return fail("no bridge of host " + host + " answers on domain " + std::to_string(g_link.domain));
  std::vector<qivdds_Piece> wire(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    wire[k].offset = pieces[k].offset;
    wire[k].bytes._length = wire[k].bytes._maximum = static_cast<uint32_t>(pieces[k].bytes.size());
    wire[k].bytes._buffer = pieces[k].bytes.data();
    wire[k].bytes._release = false;
  }
  qivdds_Request rq{};
  setText(rq.client, me);
  rq.id = 1;
  rq.type = static_cast<uint16_t>(type);
  rq.subtype = static_cast<uint16_t>(subtype);
  rq.pieces._length = rq.pieces._maximum = static_cast<uint32_t>(wire.size());
  rq.pieces._buffer = wire.empty() ? nullptr : wire.data();
  rq.pieces._release = false;
  if (dds_write(qw, &rq) != DDS_RETCODE_OK) return fail("cannot send the request");
  // The answer: a device call may take long, so the wait is generous, but it ends.
  std::vector<uint8_t> after = before;
  bool answered = false;
  uint32_t status = 0;
  int32_t r = 0;
  std::string t;
  for (uint64_t until = qiv::port::monotonicMs() + 60000; !answered && qiv::port::monotonicMs() < until && !stopRequested();) {
    void* ss[4] = {nullptr};
    dds_sample_info_t si[4];
    int n = dds_take(pr, ss, si, 4, 4);
    for (int i = 0; i < n; ++i) {
      if (!si[i].valid_data) continue;
      const auto& a = *static_cast<const qivdds_Reply*>(ss[i]);
      if (a.id != rq.id || text(a.client, sizeof a.client) != me) continue;
      answered = true;
      status = a.status;
      r = a.result;
      t = printable(text(a.text, sizeof a.text));
      for (uint32_t k = 0; k < a.written._length; ++k) {
        const qivdds_Piece& p = a.written._buffer[k];
        if (p.offset >= qiv::kOffArgs && p.bytes._length <= qiv::kRequestBlockSize - p.offset)
          std::memcpy(after.data() + p.offset, p.bytes._buffer, p.bytes._length);
      }
    }
    if (n > 0) dds_return_loan(pr, ss, n);
    if (!answered) dds_sleepfor(DDS_MSECS(10));
  }
  if (!answered) return fail("no answer from host " + host);
  if (status != static_cast<uint32_t>(ReplyStatus::Answered)) return fail("host " + host + ": " + t);
  const char* meaning = qiv::serverResultText(r);
  return qiv::cli::printCallAnswer(g_json, r, meaning, r == qiv::RES_OK ? "" : meaning ? meaning : t, before.data(),
                                   after.data());
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivctl --remote [--json] [--domain N] (--security DIR | --insecure) [--wait MS] cards|status\n"
               "       qivctl --remote ... dump HOST CARD PORT KIND [--count N] [--best-effort] [--stats] [--seconds S]\n"
               "       qivctl --remote ... call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]\n"
               "  --domain N      the DDS domain id (default 0)\n"
               "  --security DIR  DDS Security with the files of DIR (ca.pem, identity.pem, identity_key.pem,\n"
               "                  governance.p7s, permissions.p7s)\n"
               "  --insecure      an unsecured domain\n"
               "  --wait MS       how long cards and status listen for bridges (default 2000)\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<char*> args;
  bool secure = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool more = i + 1 < argc;
    unsigned long v;
    if (!std::strcmp(a, "--json")) g_json = true;
    else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) { usage(stdout); return 0; }
    else if (!std::strcmp(a, "--domain") && more) {
      if (!parseUnsigned(argv[++i], 10, 230, &v)) return fail(std::string("bad --domain (0 to 230): ") + argv[i]);
      g_link.domain = static_cast<int>(v);
    } else if (!std::strcmp(a, "--wait") && more) {
      if (!parseUnsigned(argv[++i], 10, 600000, &v)) return fail(std::string("bad --wait: ") + argv[i]);
      g_waitMs = static_cast<int>(v);
    } else if (!std::strcmp(a, "--security") && more) {
      g_link.securityDir = argv[++i];
      secure = true;
    } else if (!std::strcmp(a, "--insecure")) {
      g_link.insecure = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  g_linkGiven = secure != g_link.insecure;
  if (args.empty()) { usage(stderr); return 2; }
  if (!g_linkGiven) {
    fail("give either --security DIR or --insecure");
    return 2;
  }
  if (g_link.insecure && !g_json) std::fprintf(stderr, "qivctl: --insecure: DDS Security is off\n");
  catchStopSignals();
  const std::string cmd = args[0];
  int n = static_cast<int>(args.size()) - 1;
  char** rest = args.data() + 1;
  if (cmd == "cards") return cmdList(false);
  if (cmd == "status") return cmdList(true);
  if (cmd == "dump") return cmdDump(n, rest);
  if (cmd == "call") return cmdCall(n, rest);
  usage(stderr);
  return 2;
}
