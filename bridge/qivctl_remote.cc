// qivctl-remote: the cards of other machines, through their bridges over DDS.
// `qivctl --remote ...` runs it with the same arguments.
//   qivctl --remote [--domain N] (--security DIR | --insecure) [--wait MS] cards|status
//   qivctl --remote ... dump HOST CARD PORT KIND [--count N] [--best-effort] [--stats] [--seconds S] [--hold S]
//                            [--pcapng FILE|-]
//   qivctl --remote ... call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]
// --json prints one JSON object per line, as qivctl does. Every failure exits
// non-zero: 1, 2 for bad arguments (any word it does not take), 3 from call
// when the result is not 1. A dump never says 0 lost for a gap: records it
// missed are counted where the bridge's indices and lost counts tell them,
// and said to be unknown where nobody can know (the stream began anew).
// The DDS library's own lines never reach the output (QIV_DDS_LOG=1 shows
// them on stderr). With --pcapng the records go into a capture file instead
// of lines (capture/pcapng_format.h), and `-` leaves stdout to the file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dds_link.h"
#include "bridge/platform.h"
#include "bridge/remote_request.h"
#include "capture/pcapng_writer.h"
#include "cli/call_fields.h"
#include "cli/cli_values.h"
#include "cli/dump_records.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"
#include "core/families/record_reads.h"
#include "port/port.h"

namespace {

using namespace qiv::bridge;
using qiv::cli::jsonString;
using qiv::cli::parseFieldValue;
using qiv::cli::parseUnsigned;

bool g_json = false;
bool g_stdoutIsCapture = false;  // dump --pcapng -: nothing but the capture on stdout
LinkOptions g_link;
bool g_linkGiven = false;
int g_waitMs = 2000;  // how long cards and status listen for hosts; how long dump and call wait for a bridge

int fail(const std::string& what) {
  if (g_json) std::fprintf(g_stdoutIsCapture ? stderr : stdout, "{\"error\":%s}\n", jsonString(what.c_str()).c_str());
  else std::fprintf(stderr, "qivctl: %s\n", what.c_str());
  return 1;
}

// Bad arguments: the same words, exit status 2.
int badArgs(const std::string& what) {
  fail(what);
  return 2;
}

// "not permitted" in words, when the participant's own permissions document
// does not grant `topic` in `partition` for `rule`; "" when it does (or in
// an unsecured domain, or when the document cannot be read: then the DDS
// library's answer stands).
std::string notPermitted(const char* rule, Topic topic, const std::string& partition) {
  if (g_link.insecure) return "";
  std::vector<std::string> granted;
  if (!grantedPartitions(g_link.securityDir, rule, topic, &granted) || grantCovers(granted, partition)) return "";
  return std::string("not permitted: the permissions document of ") + g_link.securityDir + " does not let this " +
         "participant " + rule + " " + topicName(topic) + " in " + partition;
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
// A received host name, or "" when it is not one.
std::string hostOf(const char* field) {
  std::string h;
  return keyText(field, kHostNameMax, &h) && validHostName(h) ? h : "";
}

// ---- cards and status ---------------------------------------------------------

struct HostView {
  qivdds_HostInfo host{};
  std::vector<std::string> cardLines, cardJson;
  std::vector<std::string> statusLines, statusJson;
};
using HostViews = std::map<std::string, HostView>;

// Takes every sample of a live instance that the reader holds, kBatch at a
// time, and hands each valid one to f.
template <typename T, int kBatch, typename F>
void takeAlive(dds_entity_t reader, F f) {
  void* samples[kBatch] = {nullptr};
  dds_sample_info_t infos[kBatch];
  int n;
  while ((n = dds_take_mask(reader, samples, infos, kBatch, kBatch,
                            DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (!infos[i].valid_data) continue;
      f(*static_cast<const T*>(samples[i]));
    }
    dds_return_loan(reader, samples, n);
  }
}

// The card lines of every host, in the order of their cards.
void addCardLines(dds_entity_t cr, HostViews* hosts) {
  std::map<std::string, std::map<uint16_t, std::pair<std::string, std::string>>> cards;
  takeAlive<qivdds_CardInfo, 64>(cr, [&](const qivdds_CardInfo& c) {
    std::string list, json;
    for (uint32_t k = 0; k < c.streams._length; ++k) {
      const qivdds_StreamRef& s = c.streams._buffer[k];
      list += std::string(k ? " " : "") + "(" + std::to_string(s.port) + "," + std::to_string(s.kind) + ")";
      json += std::string(k ? "," : "") + "{\"port\":" + std::to_string(s.port) + ",\"kind\":" + std::to_string(s.kind) + "}";
    }
    if (c.passThrough) list += " pass-through";
    const std::string host = hostOf(c.host);
    if (host.empty()) return;
    char line[1024], js[2048];
    std::snprintf(line, sizeof line, "  card %u: model %u, info %u %u %u %u, streams %s", c.card, c.model, c.info[0],
                  c.info[1], c.info[2], c.info[3], list.c_str());
    std::snprintf(js, sizeof js,
                  "{\"host\":%s,\"card\":%u,\"model\":%u,\"info\":[%u,%u,%u,%u],\"streams\":[%s],\"pass_through\":%s}",
                  jsonString(host.c_str()).c_str(), c.card, c.model, c.info[0], c.info[1], c.info[2], c.info[3],
                  json.c_str(), c.passThrough ? "true" : "false");
    cards[host][c.card] = {line, js};
  });
  for (auto& [host, m] : cards)
    for (auto& [card, lj] : m) {
      (*hosts)[host].cardLines.push_back(lj.first);
      (*hosts)[host].cardJson.push_back(lj.second);
    }
}

// The status lines of one host's books, as qivctl status prints a server's.
// A line whose JSON is empty has none.
void addBookLines(const std::string& host, const qivdds_BookState& b, HostView& v) {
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

// Every host's line, then its card or status lines.
void printHosts(const HostViews& hosts, bool status) {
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
}

// The host partitions to read: every host ("qiv/*"), or those this
// participant's permissions grant (a viewer or operator of some hosts may
// not ask for all). Partition expressions of the document are taken as they
// are, so "qiv/*" stays one.
std::vector<std::string> hostPartitions() {
  std::vector<std::string> granted, out;
  if (g_link.insecure || !grantedPartitions(g_link.securityDir, "subscribe", Topic::Host, &granted))
    return {kAllHostsPartition};
  for (const std::string& g : granted) {
    if (g.compare(0, 4, "qiv/") != 0 || g.find('/', 4) != std::string::npos) continue;  // a host's own partition
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

int cmdList(bool status, int argc, char** argv) {
  if (argc > 0)
    return badArgs(std::string("usage: qivctl --remote ") + (status ? "status" : "cards") + " (no further words: " +
                   argv[0] + ")");
  const std::vector<std::string> parts = hostPartitions();
  if (parts.empty())
    return fail("not permitted: the permissions document of " + g_link.securityDir + " lets this participant read no host");
  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  dds_entity_t ht = makeTopic(l.pp, Topic::Host), ct = makeTopic(l.pp, Topic::Card), bt = makeTopic(l.pp, Topic::Books);
  dds_entity_t hr = makeReader(l.pp, ht, Topic::Host, parts);
  dds_entity_t cr = makeReader(l.pp, ct, Topic::Card, parts);
  dds_entity_t br = makeReader(l.pp, bt, Topic::Books, parts);
  if (hr < 0 || cr < 0 || br < 0) {
    const std::string np = notPermitted("subscribe", hr < 0 ? Topic::Host : cr < 0 ? Topic::Card : Topic::Books, parts[0]);
    return fail(!np.empty() ? np : std::string("cannot read the hosts: ") + dds_strretcode(hr < 0 ? hr : cr < 0 ? cr : br));
  }
  // Durable data: every bridge's host, cards and books reach us once we
  // have discovered it; listen for a while.
  for (uint64_t until = qiv::port::monotonicMs() + g_waitMs; qiv::port::monotonicMs() < until && !stopRequested();)
    dds_sleepfor(DDS_MSECS(20));
  HostViews hosts;
  // The host's key is copied out: the sample's own string goes with its loan.
  takeAlive<qivdds_HostInfo, 64>(hr, [&](const qivdds_HostInfo& h) {
    const std::string host = hostOf(h.host);
    if (host.empty()) return;
    HostView& v = hosts[host];
    v.host = h;
    v.host.host = nullptr;
  });
  if (!status)
    addCardLines(cr, &hosts);
  else
    takeAlive<qivdds_BookState, 16>(br, [&](const qivdds_BookState& b) {
      const std::string host = hostOf(b.host);
      if (!host.empty()) addBookLines(host, b, hosts[host]);
    });
  if (hosts.empty()) return fail("no bridge answered on domain " + std::to_string(g_link.domain));
  printHosts(hosts, status);
  return 0;
}

// ---- dump ------------------------------------------------------------------

// How long the bridge keeps serving our stream while we are out of reach,
// unless --hold says otherwise: a link cut shorter than this costs only the
// records it cut, counted.
constexpr unsigned long kDefaultHoldSeconds = 10;

// The remote dump's command line.
struct DumpArgs {
  long limit = -1;
  bool bestEffort = false;
  // --stats: no record lines, only the counts with the rate and the records'
  // latency (from the time the device made them, on one clock: the hosts
  // must share it, as network namespaces of one machine do). --seconds S
  // ends the dump S seconds after its first record.
  bool stats = false;
  double seconds = 0;
  unsigned long holdSeconds = kDefaultHoldSeconds;
  std::string host;
  unsigned long card = 0, port = 0, kind = 0;
  const qiv::RecordRead* rr = nullptr;  // the kind's records
  const char* pcapng = nullptr;  // --pcapng FILE|-: the records into a capture file, not as lines
};

// 0, or badArgs()'s status.
int parseDumpArgs(int argc, char** argv, DumpArgs* a) {
  const char* kUsage =
      "usage: qivctl --remote dump HOST CARD PORT KIND [--count N] [--best-effort] [--stats] [--seconds S] [--hold S] "
      "[--pcapng FILE|-]";
  std::vector<const char*> pos;
  for (int i = 0; i < argc; ++i) {
    const bool more = i + 1 < argc;
    unsigned long n;
    if (!std::strcmp(argv[i], "--count") && more) {
      if (!parseUnsigned(argv[++i], 10, 0x7FFFFFFF, &n)) return badArgs(std::string("bad --count: ") + argv[i]);
      a->limit = static_cast<long>(n);
    } else if (!std::strcmp(argv[i], "--best-effort")) {
      a->bestEffort = true;
    } else if (!std::strcmp(argv[i], "--stats")) {
      a->stats = true;
    } else if (!std::strcmp(argv[i], "--pcapng") && more) {
      a->pcapng = argv[++i];
      g_stdoutIsCapture = !std::strcmp(a->pcapng, "-");
    } else if (!std::strcmp(argv[i], "--seconds") && more) {
      if (!parseUnsigned(argv[++i], 10, 86400, &n) || n == 0) return badArgs(std::string("bad --seconds: ") + argv[i]);
      a->seconds = static_cast<double>(n);
    } else if (!std::strcmp(argv[i], "--hold") && more) {
      if (!parseUnsigned(argv[++i], 10, kMaxHoldMs / 1000, &a->holdSeconds))
        return badArgs(std::string("bad --hold (0 to ") + std::to_string(kMaxHoldMs / 1000) + " seconds): " + argv[i]);
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return badArgs(std::string("unknown option ") + argv[i] + " (" + kUsage + ")");
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.size() != 4) return badArgs(kUsage);
  a->host = pos[0];
  if (!validHostName(a->host)) return badArgs("bad HOST: " + a->host);
  if (!parseUnsigned(pos[1], 10, 15, &a->card)) return badArgs(std::string("bad CARD (0 to 15): ") + pos[1]);
  if (!parseUnsigned(pos[2], 10, 0xFFFF, &a->port)) return badArgs(std::string("bad PORT: ") + pos[2]);
  if (!parseUnsigned(pos[3], 10, 0xFFFF, &a->kind)) return badArgs(std::string("bad KIND: ") + pos[3]);
  a->rr = qiv::recordReadOf(static_cast<uint32_t>(a->kind));
  if (a->rr == nullptr) return badArgs("kind " + std::to_string(a->kind) + " has no records to dump");
  if (a->pcapng != nullptr && a->stats) return badArgs("--stats does not go with --pcapng");
  return 0;
}

// The demand's writer, and the readers of what the bridge says of it and of
// the stream's records.
struct DumpEndpoints {
  dds_entity_t demands = -1, feedStates = -1, records = -1;
};

// 0 once the host's bridge has matched the demand writer, or fail()'s status.
int openDumpEndpoints(const Link& l, const DumpArgs& a, DumpEndpoints* e) {
  const std::string records = streamPartition(a.host, static_cast<uint16_t>(a.card), static_cast<uint16_t>(a.port),
                                              static_cast<uint32_t>(a.kind));
  dds_entity_t dt = makeTopic(l.pp, Topic::Demand), ft = makeTopic(l.pp, Topic::FeedState),
               rt = makeTopic(l.pp, Topic::Records);
  e->demands = makeWriter(l.pp, dt, Topic::Demand, hostPartition(a.host));
  e->feedStates = makeReader(l.pp, ft, Topic::FeedState, hostPartition(a.host));
  e->records = makeReader(l.pp, rt, Topic::Records, records, a.bestEffort);
  if (e->demands < 0 || e->feedStates < 0 || e->records < 0) {
    std::string np = e->demands < 0      ? notPermitted("publish", Topic::Demand, hostPartition(a.host))
                     : e->feedStates < 0 ? notPermitted("subscribe", Topic::FeedState, hostPartition(a.host))
                                         : notPermitted("subscribe", Topic::Records, records);
    if (!np.empty()) return fail("host " + a.host + ": " + np);
    return fail(std::string("cannot read host ") + a.host + "'s streams: " +
                dds_strretcode(e->demands < 0 ? e->demands : e->feedStates < 0 ? e->feedStates : e->records));
  }
  if (!waitMatched(e->demands, std::max(g_waitMs, 5000)))
    return fail("no bridge of host " + a.host + " answers on domain " + std::to_string(g_link.domain));
  return 0;
}

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// What a remote dump counts, across the epochs of its feed. Every record it
// missed is in lost(): the ring's (the subscription's lost count grew while
// we read), the network path's (the feed's indices skipped), and, for every
// new epoch after the first, a gap nobody can count (unknownGaps).
struct DumpTally {
  uint64_t total = 0, netLost = 0, ringLostDone = 0, ringLostNow = 0, restarts = 0;
  uint64_t epoch = 0, expected = 0, lostBase = 0;  // of the feed's current epoch
  qiv::cli::SequenceGaps gaps;
  std::vector<uint32_t> latencies;  // microseconds, at most kMaxLatencies
  uint64_t firstUs = 0, lastUs = 0;
  uint64_t lost() const { return netLost + ringLostDone + ringLostNow; }
  uint64_t unknownGaps() const { return restarts; }
  // --pcapng: the capture file; the losses a packet's drop count carried
  // already; the clock of records without the server's stamp.
  qiv::pcapng::Writer* capture = nullptr;
  uint64_t lostWritten = 0;
  bool unknownGap = false;  // the next packet follows a gap of unknown size
  uint64_t wallAtStartNs = 0, startUs = 0;
};

// The time of a record that arrives now, for a record without the server's
// stamp: the wall clock when the dump began, carried on by the monotonic clock.
uint64_t arrivalNs(const DumpTally& t, uint64_t nowUsValue) { return t.wallAtStartNs + (nowUsValue - t.startUs) * 1000; }
constexpr size_t kMaxLatencies = 4u << 20;

bool wantMore(const DumpArgs& a, const DumpTally& t) { return a.limit < 0 || static_cast<long>(t.total) < a.limit; }

// What the bridge says of our demand: a refusal fails the dump (0, or
// fail()'s status); a server that went is only told.
int takeFeedStates(dds_entity_t fr, const DumpArgs& a, const std::string& me) {
  int rc = 0;
  void* fs[8] = {nullptr};
  dds_sample_info_t fi[8];
  int n;
  while ((n = dds_take(fr, fs, fi, 8, 8)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (!fi[i].valid_data) continue;
      const auto& s = *static_cast<const qivdds_FeedState*>(fs[i]);
      std::string reader;
      if (!keyText(s.reader, kParticipantIdLength, &reader) || reader != me || s.card != a.card ||
          s.port != a.port || s.kind != a.kind)
        continue;
      const std::string t = printable(text(s.text, sizeof s.text));
      if (s.state == 2) {
        rc = fail("host " + a.host + " refused the stream" + (s.result ? " (result " + std::to_string(s.result) + ")" : "") + ": " + t);
      } else if (s.state == 3) {
        if (g_json)
          std::fprintf(g_stdoutIsCapture ? stderr : stdout, "{\"host\":%s,\"state\":\"server gone\"}\n",
                       jsonString(a.host.c_str()).c_str());
        else std::fprintf(stderr, "qivctl: host %s: server gone; waiting for it to serve again\n", a.host.c_str());
      }
    }
    dds_return_loan(fr, fs, n);
  }
  return rc;
}

// One line where records were lost between two batches, in the stream's
// place among the record lines (as qivctl dump --resume prints its gap):
// how many when the feed's indices say so; unknown when the stream began
// anew (its bridge or server started it again, or it was stopped while we
// were out of reach for longer than our hold), since nobody counted what
// was made in between.
void printGapLine(const DumpArgs& a, bool known, uint64_t lost, uint64_t epoch) {
  if (a.pcapng != nullptr) return;  // in a capture file, the packets' drop counts tell the gaps
  const std::string h = jsonString(a.host.c_str());
  if (g_json && known)
    std::printf("{\"gap\":true,\"host\":%s,\"lost\":%llu,\"why\":\"network path\"}\n", h.c_str(),
                static_cast<unsigned long long>(lost));
  else if (g_json)
    std::printf("{\"gap\":true,\"host\":%s,\"lost\":null,\"why\":\"began anew\",\"epoch\":%llu}\n", h.c_str(),
                static_cast<unsigned long long>(epoch));
  else if (known)
    std::printf("--- records lost on the network path from host %s: %llu\n", a.host.c_str(),
                static_cast<unsigned long long>(lost));
  else
    std::printf("--- the stream of host %s began anew (its bridge or server started it again); records lost in "
                "between: unknown\n",
                a.host.c_str());
}

// The server's stamp of record k of a batch, 0 when it has none.
uint64_t stampOf(const qivdds_RecordBatch& b, uint32_t k) {
  return b.stamps._length == b.count && k < b.stamps._length ? b.stamps._buffer[k] : 0;
}

// One batch of the stream: counted against the feed's indices (a new epoch
// starts them again), then its records printed (or, with --stats, their
// latencies kept) while the dump wants more.
void takeBatch(const qivdds_RecordBatch& b, const DumpArgs& a, DumpTally* t) {
  const uint32_t size = a.rr->recordSize, presenceAt = a.rr->presenceOffset;
  // A sample that does not hold what it says is not read.
  if (b.recordSize != size || b.count > b.data._length / size || b.data._length != b.count * size) return;
  if (b.stamps._length != 0 && b.stamps._length != b.count) return;
  if (b.epoch != t->epoch) {
    // A new feed: the bridge started the stream anew (its server came
    // back, the bridge itself did, or it let us go). Its indices start
    // again, and what was made in between nobody counted.
    if (t->epoch != 0) {
      ++t->restarts;
      t->ringLostDone += t->ringLostNow;
      t->ringLostNow = 0;
      printGapLine(a, false, 0, b.epoch);
      t->unknownGap = true;
      if (!g_json && (a.pcapng == nullptr || isatty(STDERR_FILENO)))
        std::fprintf(stderr, "qivctl: host %s: the stream began anew\n", a.host.c_str());
    }
    t->epoch = b.epoch;
    t->expected = b.firstIndex;
    t->lostBase = b.lostBefore;
  }
  if (b.firstIndex < t->expected) return;  // already seen
  if (b.firstIndex > t->expected) {
    // The feed handed out records we never got: a cut link, a full writer,
    // a reader history that overflowed. The indices say how many.
    const uint64_t missed = b.firstIndex - t->expected;
    t->netLost += missed;
    printGapLine(a, true, missed, b.epoch);
  }
  t->expected = b.firstIndex + b.count;
  t->ringLostNow = b.lostAfter >= t->lostBase ? b.lostAfter - t->lostBase : 0;
  const uint64_t arrived = nowUs();
  if (t->firstUs == 0) t->firstUs = arrived;
  t->lastUs = arrived;
  // In a capture file, the records lost before this batch (on the bridge's
  // subscription or the network path) are the drop count of its first
  // record; after a gap of unknown size that record says so in a comment.
  const uint64_t dropped = t->lost() > t->lostWritten ? t->lost() - t->lostWritten : 0;
  for (uint32_t k = 0; k < b.count && wantMore(a, *t); ++k) {
    const uint8_t* rec = b.data._buffer + static_cast<size_t>(k) * size;
    const qiv::cli::DumpedRecord r = qiv::cli::readDumpedRecord(rec, presenceAt);
    t->gaps.see(r.seq);
    ++t->total;
    if (t->capture != nullptr) {
      const uint64_t stamp = stampOf(b, k);
      const char* comment = k == 0 && t->unknownGap ? "the stream began anew before this record: records lost "
                                                      "in between are not known" : nullptr;
      if (!t->capture->packet(0, stamp != 0 ? stamp : arrivalNs(*t, arrived), rec, size, k == 0 ? dropped : 0,
                              comment))
        return;
      if (k == 0) {
        t->lostWritten += dropped;
        t->unknownGap = false;
      }
      continue;
    }
    if (a.stats) {
      uint64_t made;
      std::memcpy(&made, rec + qiv::sim::kRecTimeAt, 8);
      if (t->latencies.size() < kMaxLatencies && made <= arrived)
        t->latencies.push_back(static_cast<uint32_t>(std::min<uint64_t>(arrived - made, 0xFFFFFFFFu)));
      continue;
    }
    const uint64_t stamp = stampOf(b, k);
    if (g_json && stamp != 0) {
      // The record's line with the server's stamp of it.
      std::printf("{\"card\":%u,\"port\":%u,\"kind\":%u,\"seq\":%u,\"overflow\":%s,\"stamp_ns\":%llu}\n", r.card,
                  r.port, r.kind, r.seq, r.overflow ? "true" : "false", static_cast<unsigned long long>(stamp));
      continue;
    }
    qiv::cli::printRecordLine(g_json, r);
  }
}

// Every batch the reader holds, while the dump wants more.
void takeBatches(dds_entity_t records, const DumpArgs& a, DumpTally* t) {
  void* bs[64] = {nullptr};
  dds_sample_info_t bi[64];
  int n;
  while (wantMore(a, *t) && (n = dds_take(records, bs, bi, 64, 64)) > 0) {
    for (int i = 0; i < n && wantMore(a, *t); ++i) {
      if (!bi[i].valid_data) continue;
      takeBatch(*static_cast<const qivdds_RecordBatch*>(bs[i]), a, t);
    }
    dds_return_loan(records, bs, n);
  }
}

// The closing line, as qivctl dump prints it, with what only the network
// path knows. "lost" is every record missed that is known; a gap of unknown
// size (the stream began anew) is said, never counted as 0. With --stats the
// rate and the latencies too (one JSON object with --json).
void printDumpSummary(const DumpArgs& a, DumpTally& t) {
  const unsigned long long lost = t.lost(), gaps = t.gaps.gaps(), unknown = t.unknownGaps();
  const unsigned long long received = t.total, netLost = t.netLost, restarts = t.restarts;
  std::vector<uint32_t>& latencies = t.latencies;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0u : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  const double span = t.lastUs > t.firstUs ? (t.lastUs - t.firstUs) / 1e6 : 0;
  if (g_json) {
    std::string stats;
    if (a.stats) {
      char b[256];
      std::snprintf(b, sizeof b, ",\"seconds\":%.3f,\"rate\":%.0f,\"latency_p50_us\":%u,\"latency_p99_us\":%u", span,
                    span > 0 ? t.total / span : 0.0, pct(0.5), pct(0.99));
      stats = b;
    }
    std::printf("{\"received\":%llu,\"lost\":%llu,\"lost_known\":%s,\"unknown_gaps\":%llu,\"gaps\":%llu,"
                "\"net_lost\":%llu,\"restarts\":%llu%s}\n",
                received, lost, unknown ? "false" : "true", unknown, gaps, netLost, restarts, stats.c_str());
    return;
  }
  if (netLost != 0 || a.bestEffort) std::fprintf(stderr, "%llu records lost on the network path\n", netLost);
  if (restarts != 0)
    std::fprintf(stderr, "the stream began anew %llu time(s); records made in between were not received\n", restarts);
  if (unknown != 0)
    std::fprintf(stderr, "%llu records received, %llu lost and more in %llu gap(s) of unknown size, %llu sequence gaps\n",
                 received, lost, unknown, gaps);
  else
    std::fprintf(stderr, "%llu records received, %llu lost, %llu sequence gaps\n", received, lost, gaps);
  if (a.stats)
    std::fprintf(stderr, "%.0f records/s over %.3f s; latency p50 %u us, p99 %u us\n", span > 0 ? t.total / span : 0.0,
                 span, pct(0.5), pct(0.99));
}

// The batches are taken where they arrive, in the DDS library's own thread
// (a listener), so no further thread wakes between the network and the
// record's line; the main thread follows the feed state and the clock. The
// tally is the listener's while the dump runs, under mu.
struct DumpShared {
  std::mutex mu;
  const DumpArgs* a = nullptr;
  DumpTally* t = nullptr;
  dds_entity_t done = 0;  // a guard condition: the dump has what it wants
};

void onRecords(dds_entity_t reader, void* arg) {
  auto* s = static_cast<DumpShared*>(arg);
  std::lock_guard<std::mutex> l(s->mu);
  takeBatches(reader, *s->a, s->t);
  if (s->t->capture != nullptr) s->t->capture->flush();  // whole blocks to the file once a batch
  if (!wantMore(*s->a, *s->t) || (s->t->capture != nullptr && s->t->capture->failed()))
    dds_set_guardcondition(s->done, true);
}

// The model of the host's card, from what its bridge publishes of it (0
// when it said nothing within the wait).
uint32_t remoteCardModel(const Link& l, const DumpArgs& a) {
  dds_entity_t ct = makeTopic(l.pp, Topic::Card);
  dds_entity_t cr = makeReader(l.pp, ct, Topic::Card, kAllHostsPartition);
  if (cr < 0) return 0;
  uint32_t model = 0;
  bool found = false;
  for (uint64_t until = qiv::port::monotonicMs() + g_waitMs; !found && !stopRequested();) {
    takeAlive<qivdds_CardInfo, 64>(cr, [&](const qivdds_CardInfo& c) {
      if (hostOf(c.host) == a.host && c.card == a.card) {
        model = c.model;
        found = true;
      }
    });
    if (found || qiv::port::monotonicMs() >= until) break;
    dds_sleepfor(DDS_MSECS(20));
  }
  dds_delete(cr);
  return model;
}

// dump --pcapng: the file made and begun with the stream's one interface.
// 0, or fail()'s status.
int beginCapture(const Link& l, const DumpArgs& a, qiv::pcapng::Writer* w, DumpTally* t) {
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);  // a reader that went away fails the write (EPIPE) instead
#endif
  const bool toStdout = !std::strcmp(a.pcapng, "-");
  if (toStdout ? !w->attach(STDOUT_FILENO, false) : !w->create(a.pcapng))
    return fail(std::string("cannot create ") + a.pcapng + ": " + std::strerror(w->error()));
  qiv::pcapng::StreamInterface s;
  s.card = static_cast<uint16_t>(a.card);
  s.port = static_cast<uint16_t>(a.port);
  s.kind = static_cast<uint32_t>(a.kind);
  s.model = remoteCardModel(l, a);
  s.recordSize = a.rr->recordSize;
  if (!w->begin("qivctl-remote " PROJECT_VERSION, &s, 1))
    return fail(std::string("cannot write ") + a.pcapng + ": " + std::strerror(w->error()));
  t->capture = w;
  t->wallAtStartNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch()).count());
  t->startUs = nowUs();
  return 0;
}

// dump --pcapng: the statistics, and the file closed. 0, or fail()'s status
// (a reader of the pipe that went away is an end as asked).
int endCapture(const DumpArgs& a, DumpTally& t, uint64_t firstNs) {
  qiv::pcapng::Writer* w = t.capture;
  if (!w->failed()) w->statistics(0, firstNs, arrivalNs(t, nowUs()), t.total, t.unknownGaps() == 0, t.lost());
  const bool ok = w->close();
  if (!ok && w->error() != EPIPE)
    return fail(std::string("cannot write ") + a.pcapng + ": " + std::strerror(w->error()) +
                (g_stdoutIsCapture ? "" : "; the file keeps every block written whole before"));
  return 0;
}

int cmdDump(int argc, char** argv) {
  DumpArgs a;
  if (int rc = parseDumpArgs(argc, argv, &a)) return rc;
  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  const std::string me = participantIdOf(l.pp);
  DumpEndpoints e;
  if (int rc = openDumpEndpoints(l, a, &e)) return rc;
  qivdds_Demand d{};
  d.host = keyField(a.host);
  d.card = static_cast<uint16_t>(a.card);
  d.port = static_cast<uint16_t>(a.port);
  d.kind = static_cast<uint32_t>(a.kind);
  d.reader = keyField(me);
  d.holdMs = static_cast<uint32_t>(a.holdSeconds * 1000);
  DumpTally t;
  qiv::pcapng::Writer capture;
  if (a.pcapng != nullptr)
    if (int rc = beginCapture(l, a, &capture, &t)) return rc;
  const uint64_t captureStartNs = t.capture != nullptr ? arrivalNs(t, nowUs()) : 0;
  // With a capture file, the words on stderr are for a terminal only (a live
  // capture's reader shows any text there as an error).
  const bool talk = !g_json && (a.pcapng == nullptr || isatty(STDERR_FILENO));
  if (dds_write(e.demands, &d) != DDS_RETCODE_OK) return fail("cannot ask for the stream");
  if (talk)
    std::fprintf(stderr, "dumping card %lu port %lu kind %lu of host %s; Ctrl-C stops\n", a.card, a.port, a.kind,
                 a.host.c_str());

  DumpShared shared;
  shared.a = &a;
  shared.t = &t;
  shared.done = dds_create_guardcondition(l.pp);
  dds_listener_t* heard = dds_create_listener(&shared);
  dds_lset_data_available(heard, onRecords);
  dds_set_listener(e.records, heard);
  dds_delete_listener(heard);
  dds_entity_t ws = dds_create_waitset(l.pp);
  dds_set_status_mask(e.feedStates, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(ws, e.feedStates, 2);
  dds_waitset_attach(ws, shared.done, 3);
  int rc = 0;
  auto more = [&] {
    std::lock_guard<std::mutex> lk(shared.mu);
    takeBatches(e.records, a, &t);  // what came before the listener
    if (t.capture != nullptr && (t.capture->failed() || !t.capture->flush())) return false;
    return wantMore(a, t) && !(a.seconds > 0 && t.firstUs != 0 && nowUs() - t.firstUs >= a.seconds * 1e6);
  };
  while (!stopRequested() && rc == 0 && more()) {
    dds_attach_t fired[2];
    dds_waitset_wait(ws, fired, 2, DDS_MSECS(a.seconds > 0 ? 20 : 200));
    rc = takeFeedStates(e.feedStates, a, me);
  }
  // No batch is taken after this (the listener is gone once this returns).
  dds_set_listener(e.records, nullptr);
  // Our demand ends with the participant (the bridge sees it disposed).
  dds_dispose(e.demands, &d);
  std::lock_guard<std::mutex> lk(shared.mu);
  if (t.capture != nullptr) {
    const int crc = endCapture(a, t, captureStartNs);
    if (rc == 0) rc = crc;
  }
  if (rc != 0) return rc;
  if (a.pcapng == nullptr || talk || (g_json && !g_stdoutIsCapture)) printDumpSummary(a, t);
  return 0;
}

// ---- call --------------------------------------------------------------------

// One raw request for a host: its fields as pieces, and the argument area as
// it is sent (zeros but for the pieces), which the answer's changes are
// compared with.
struct CallArgs {
  std::string host;
  uint16_t type = 0, subtype = 0;
  std::vector<BlockPiece> pieces;
  std::vector<uint8_t> before = std::vector<uint8_t>(qiv::kRequestBlockSize, 0);
};

// 0, or badArgs()'s status (the request checked as the bridge checks it).
int parseCallArgs(int argc, char** argv, CallArgs* c) {
  if (argc < 3) return badArgs("usage: qivctl --remote call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]");
  c->host = argv[0];
  unsigned long type = 0, subtype = 0;
  if (!validHostName(c->host)) return badArgs("bad HOST: " + c->host);
  if (!parseUnsigned(argv[1], 0, 0xFFFF, &type)) return badArgs(std::string("bad TYPE: ") + argv[1]);
  if (!parseUnsigned(argv[2], 0, 0xFFFF, &subtype)) return badArgs(std::string("bad SUBTYPE: ") + argv[2]);
  c->type = static_cast<uint16_t>(type);
  c->subtype = static_cast<uint16_t>(subtype);
  for (int i = 3; i < argc; ++i) {
    qiv::cli::CallField f;
    if (const char* bad = qiv::cli::parseCallField(argv[i], &f)) return badArgs(std::string(bad) + ": " + argv[i]);
    BlockPiece p;
    p.offset = static_cast<uint16_t>(f.offset);
    p.bytes = std::move(f.bytes);
    std::memcpy(c->before.data() + p.offset, p.bytes.data(), p.bytes.size());
    c->pieces.push_back(std::move(p));
  }
  if (const char* bad = checkRemoteRequest(c->type, c->subtype, c->pieces)) return badArgs(bad);
  return 0;
}

constexpr uint64_t kCallId = 1;  // the one request of a call

bool writeRequest(dds_entity_t qw, const CallArgs& c, const std::string& me) {
  std::vector<qivdds_Piece> wire(c.pieces.size());
  for (size_t k = 0; k < c.pieces.size(); ++k) {
    wire[k].offset = c.pieces[k].offset;
    wire[k].bytes._length = wire[k].bytes._maximum = static_cast<uint32_t>(c.pieces[k].bytes.size());
    wire[k].bytes._buffer = const_cast<uint8_t*>(c.pieces[k].bytes.data());
    wire[k].bytes._release = false;
  }
  qivdds_Request rq{};
  rq.client = keyField(me);
  rq.id = kCallId;
  rq.type = c.type;
  rq.subtype = c.subtype;
  rq.pieces._length = rq.pieces._maximum = static_cast<uint32_t>(wire.size());
  rq.pieces._buffer = wire.empty() ? nullptr : wire.data();
  rq.pieces._release = false;
  return dds_write(qw, &rq) == DDS_RETCODE_OK;
}

struct CallReply {
  bool answered = false;
  uint32_t status = 0;
  int32_t result = 0;
  std::string text;            // printable
  std::vector<uint8_t> after;  // the block as sent, with what the answer wrote
};

// The answer: a device call may take long, so the wait is generous, but it ends.
void awaitReply(dds_entity_t pr, const CallArgs& c, const std::string& me, CallReply* rep) {
  rep->after = c.before;
  for (uint64_t until = qiv::port::monotonicMs() + 60000; !rep->answered && qiv::port::monotonicMs() < until && !stopRequested();) {
    void* ss[4] = {nullptr};
    dds_sample_info_t si[4];
    int n = dds_take(pr, ss, si, 4, 4);
    for (int i = 0; i < n; ++i) {
      if (!si[i].valid_data) continue;
      const auto& a = *static_cast<const qivdds_Reply*>(ss[i]);
      std::string client;
      if (a.id != kCallId || !keyText(a.client, kParticipantIdLength, &client) || client != me) continue;
      rep->answered = true;
      rep->status = a.status;
      rep->result = a.result;
      rep->text = printable(text(a.text, sizeof a.text));
      for (uint32_t k = 0; k < a.written._length; ++k) {
        const qivdds_Piece& p = a.written._buffer[k];
        if (p.offset >= qiv::kOffArgs && p.bytes._length <= qiv::kRequestBlockSize - p.offset)
          std::memcpy(rep->after.data() + p.offset, p.bytes._buffer, p.bytes._length);
      }
    }
    if (n > 0) dds_return_loan(pr, ss, n);
    if (!rep->answered) dds_sleepfor(DDS_MSECS(10));
  }
}

int cmdCall(int argc, char** argv) {
  CallArgs c;
  if (int rc = parseCallArgs(argc, argv, &c)) return rc;
  // A viewer may not send requests: said in words before anything is made.
  const std::string np = notPermitted("publish", Topic::Request, hostPartition(c.host));
  if (!np.empty()) return fail("host " + c.host + ": " + np);
  Link l;
  std::string why;
  if (!l.open(&why)) return fail(why);
  const std::string me = participantIdOf(l.pp);
  dds_entity_t qt = makeTopic(l.pp, Topic::Request), pt = makeTopic(l.pp, Topic::Reply);
  dds_entity_t qw = makeWriter(l.pp, qt, Topic::Request, hostPartition(c.host));
  dds_entity_t pr = makeReader(l.pp, pt, Topic::Reply, replyPartition(c.host, me));
  if (qw < 0 || pr < 0) {
    const std::string np2 = qw >= 0 ? notPermitted("subscribe", Topic::Reply, replyPartition(c.host, me)) : "";
    return fail(!np2.empty() ? "host " + c.host + ": " + np2
                             : std::string("cannot send requests to host ") + c.host + ": " + dds_strretcode(qw < 0 ? qw : pr));
  }
  if (!waitMatched(qw, std::max(g_waitMs, 5000))) return fail("no bridge of host " + c.host + " answers on domain " + std::to_string(g_link.domain));
  if (!writeRequest(qw, c, me)) return fail("cannot send the request");
  CallReply rep;
  awaitReply(pr, c, me, &rep);
  if (!rep.answered) return fail("no answer from host " + c.host);
  if (rep.status != static_cast<uint32_t>(ReplyStatus::Answered)) return fail("host " + c.host + ": " + rep.text);
  const int32_t r = rep.result;
  const char* meaning = qiv::serverResultText(r);
  return qiv::cli::printCallAnswer(g_json, r, meaning, r == qiv::RES_OK ? "" : meaning ? meaning : rep.text,
                                   c.before.data(), rep.after.data());
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivctl --remote [--json] [--domain N] (--security DIR | --insecure) [--wait MS] cards|status\n"
               "       qivctl --remote ... dump HOST CARD PORT KIND [--count N] [--best-effort] [--stats] [--seconds S]\n"
               "                                [--hold S]\n"
               "       qivctl --remote ... call HOST TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]\n"
               "  --domain N      the DDS domain id (default 0)\n"
               "  --security DIR  DDS Security with the files of DIR (ca.pem, identity.pem, identity_key.pem,\n"
               "                  governance.p7s, permissions.p7s)\n"
               "  --insecure      an unsecured domain\n"
               "  --wait MS       how long cards and status listen for bridges (default 2000)\n"
               "  --hold S        dump: how long the bridge keeps serving the stream while this reader is out of\n"
               "                  reach (0 to 60, default 10); a reader back within it misses only what the cut did\n");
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
      if (!parseUnsigned(argv[++i], 10, 230, &v)) return badArgs(std::string("bad --domain (0 to 230): ") + argv[i]);
      g_link.domain = static_cast<int>(v);
    } else if (!std::strcmp(a, "--wait") && more) {
      if (!parseUnsigned(argv[++i], 10, 600000, &v)) return badArgs(std::string("bad --wait: ") + argv[i]);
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
  routeLibraryLog("qivctl: dds: ", true);
  catchStopSignals();
  const std::string cmd = args[0];
  int n = static_cast<int>(args.size()) - 1;
  char** rest = args.data() + 1;
  if (cmd == "cards") return cmdList(false, n, rest);
  if (cmd == "status") return cmdList(true, n, rest);
  if (cmd == "dump") return cmdDump(n, rest);
  if (cmd == "call") return cmdCall(n, rest);
  fail("unknown command " + cmd);
  usage(stderr);
  return 2;
}
