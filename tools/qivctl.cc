// qivctl: look at and poke the server from the command line.
//   qivctl status                     the server, its sessions, cards, streams, rings
//   qivctl cards                      device information of every card
//   qivctl dump CARD [PORT KIND ...] [--count N] [--ring RECORDS] [--resume] [--resume-limit SECONDS]
//              [--pcapng FILE|-] [STREAM OPTIONS]
//                                     print a card's stream records as they arrive, or write them
//                                     into a capture file (pcapng)
//   qivctl record FILE CARD PORT KIND [CARD PORT KIND ...] [--count N] [--seconds S] [--rotate-mb M]
//              [--rotate-seconds S] [--ring RECORDS] [STREAM OPTIONS]
//                                     record streams of any cards into pcapng files
//   STREAM OPTIONS: [--budget-us N] [--filter OFFSET:WIDTH:MASK=VALUE|OFFSET:WIDTH:MASK!=VALUE ...] [--reject]
//   qivctl call TYPE SUBTYPE [ARG...] send one raw request (ARG: u8|u16|u32|str:OFFSET=VALUE)
//   qivctl stop                       ask the running server to stop (Windows; refused while
//                                     a client holds a card open)
//   qivctl --remote ...               other machines' cards over DDS (qivctl-remote)
// --json prints one JSON object per line. Every failure exits non-zero.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cli/call_fields.h"
#include "cli/cli_values.h"
#include "cli/dump_records.h"
#include "client/qivclient.h"
#include "client/server_status.h"
#include "core/channel/card_models.h"
#include "core/channel/channel_names.h"
#include "core/channel/request_block.h"
#include "core/families/family_tables.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"
#include "tools/ctl_common.h"
#include "tools/recorder.h"
#include "tools/stream_steps.h"
#ifdef _WIN32
#include "tools/remote_win32.h"
#endif

namespace {

using qiv::RequestBlock;
using qiv::client::Session;
using qiv::client::Status;

volatile sig_atomic_t g_interrupted = 0;
void onInterrupt(int) { g_interrupted = 1; }

// Ctrl-C (and SIGTERM) end a dump at the next turn. The handler only sets a
// flag; calls it interrupts go on, so no record line is lost to a write that
// failed with EINTR (signal() alone does not promise that everywhere).
void catchInterrupts() { qiv::port::catchStopSignals(onInterrupt); }

using qiv::cli::jsonString;
using qiv::cli::parseFieldValue;
using qiv::cli::parseUnsigned;
using qiv::ctl::DumpStream;
using qiv::ctl::badArgs;
using qiv::ctl::fail;
using qiv::ctl::g_json;
using qiv::ctl::lastErrorText;
using qiv::ctl::loginOrFail;
using qiv::ctl::resultText;

// ---- status ------------------------------------------------------------------
int cmdStatus() {
  uint32_t holder = 0;
  bool running = qiv::port::runningMutexHeld(qiv::kServerRunningMutexName, &holder);
  char why[1024];
  if (!running && !qiv::port::checkObjectDirectory(why, sizeof why)) return fail(why);
  qiv::StatusBlock* st = new qiv::StatusBlock;
  bool have = running && qiv::readStatus(st);
  if (!running) {
    delete st;
    if (g_json) std::printf("{\"running\":false}\n");
    else std::printf("no server running\n");
    return 1;
  }
  if (g_json) {
    std::printf("{\"running\":true,\"pid\":%u}\n", holder);
  } else {
    std::printf("server running, pid %u\n", holder);
  }
  if (!have) {
    delete st;
    return 0;
  }
  if (!g_json) std::printf("sessions: %u\n", st->sessionCount);
  for (uint32_t i = 0; i < st->sessionCount; ++i) {
    const bool resumed = st->sessionResumed[i] != 0;
    if (g_json)
      std::printf("{\"session\":true,\"pid\":%u,\"resumed\":%s}\n", st->sessions[i], resumed ? "true" : "false");
    else
      std::printf("  client pid %u%s\n", st->sessions[i], resumed ? " (resumed after a restart)" : "");
  }
  if (g_json) std::printf("{\"resumed_sessions\":%u}\n", st->resumedSessions);
  else std::printf("sessions resumed since the server started: %u\n", st->resumedSessions);
  if (!g_json) std::printf("open cards: %u record(s)\n", st->cardRecordCount);
  for (uint32_t i = 0; i < st->cardRecordCount; ++i) {
    const qiv::StatusCardRecord& c = st->cards[i];
    // An open answers 1 even when the subscriber table had no room left for
    // the client's subscriptions: say so.
    if (g_json)
      std::printf("{\"open\":true,\"card\":%u,\"pid\":%u,\"unsubscribed\":%u}\n", c.card, c.clientPid,
                  c.unsubscribed);
    else if (c.unsubscribed != 0)
      std::printf("  card %u held by pid %u, with no subscription to %u of its streams (no subscription "
                  "place was left)\n", c.card, c.clientPid, c.unsubscribed);
    else
      std::printf("  card %u held by pid %u\n", c.card, c.clientPid);
  }
  if (!g_json) std::printf("streams: %u\n", st->streamCount);
  for (uint32_t i = 0; i < st->streamCount; ++i) {
    const qiv::StatusStream& s = st->streams[i];
    const unsigned long long records = st->streamRecords[i];  // 0 from a server before version 3
    if (g_json)
      std::printf("{\"stream\":%u,\"card\":%u,\"port\":%u,\"kind\":%u,\"subscribers\":%u,\"started\":%u,"
                  "\"records\":%llu}\n",
                  s.index, s.card, s.port, s.kind, s.subscriberCount, s.startedCount, records);
    else
      std::printf("  stream %u: card %u port %u kind %u, %u subscriber(s), %u started, %llu records delivered\n",
                  s.index, s.card, s.port, s.kind, s.subscriberCount, s.startedCount, records);
  }
  if (!g_json) std::printf("subscriptions: %u\n", st->subscriptionCount);
  for (uint32_t i = 0; i < st->subscriptionCount; ++i) {
    const qiv::StatusSubscription& s = st->subscriptions[i];
    const unsigned long long filtered = st->subscriptionFiltered[i];
    const unsigned entries = st->subscriptionFilters[i] & ~qiv::kStatusFilterReject;
    const bool reject = (st->subscriptionFilters[i] & qiv::kStatusFilterReject) != 0;
    if (g_json)
      std::printf("{\"subscription\":true,\"pid\":%u,\"card\":%u,\"port\":%u,\"kind\":%u,\"fill\":%d,"
                  "\"capacity\":%d,\"lost\":%u,\"filtered\":%llu,\"filters\":%u,\"reject\":%s}\n",
                  s.clientPid, s.card, s.port, s.kind, s.count, s.capacity, s.lostCount, filtered, entries,
                  reject ? "true" : "false");
    else if (entries != 0 || filtered != 0)
      std::printf("  pid %u: card %u port %u kind %u, %d/%d records, %u lost, %llu filtered out (%u %s entries)\n",
                  s.clientPid, s.card, s.port, s.kind, s.count, s.capacity, s.lostCount, filtered, entries,
                  reject ? "reject" : "accept");
    else
      std::printf("  pid %u: card %u port %u kind %u, %d/%d records, %u lost\n", s.clientPid, s.card, s.port,
                  s.kind, s.count, s.capacity, s.lostCount);
  }
  if (g_json) std::printf("{\"given_events\":%u}\n", st->giftCount);
  else std::printf("given events held: %u\n", st->giftCount);
  delete st;
  return 0;
}

// ---- cards -------------------------------------------------------------------
int cmdCards() {
  Session s;
  if (int rc = loginOrFail(s)) return rc;
  RequestBlock b = s.block();
  int found = 0;
  for (uint16_t card = 0; card < qiv::kCardCount; ++card) {
    b.setU16(qiv::kOffCard, card);
    int32_t r = 0;
    if (s.request(qiv::kTypeCardManagement, qiv::kSubtypeDeviceInfo, &r) != Status::Ok)
      return fail("request failed", "server gone");
    if (r != qiv::RES_OK) continue;  // no such card
    ++found;
    uint32_t info[qiv::kDeviceInfoWords];
    for (uint32_t i = 0; i < qiv::kDeviceInfoWords; ++i) info[i] = b.u32(qiv::kOffDeviceInfo + 4 * i);
    const uint32_t model = b.u32(qiv::kOffModelCode);
    const bool passThrough = model == qiv::kPassThroughModel;
    uint16_t ports[32];
    uint32_t kinds[32];
    int n = qiv::modelStreamRegistrations(model, ports, kinds, 32);
    const std::string event = std::to_string(qiv::kCardEventKind);  // the card's event stream, at port 0
    std::string list = "(0," + event + ")";
    std::string json = "{\"port\":0,\"kind\":" + event + "}";
    for (int i = 0; i < n; ++i) {
      list += " (" + std::to_string(ports[i]) + "," + std::to_string(kinds[i]) + ")";
      json += ",{\"port\":" + std::to_string(ports[i]) + ",\"kind\":" + std::to_string(kinds[i]) + "}";
    }
    if (passThrough) list += " pass-through";
    if (g_json)
      std::printf("{\"card\":%u,\"model\":%u,\"info\":[%u,%u,%u,%u],\"streams\":[%s],\"pass_through\":%s}\n",
                  card, model, info[0], info[1], info[2], model, json.c_str(), passThrough ? "true" : "false");
    else
      std::printf("card %u: model %u, info %u %u %u %u, streams %s\n", card, model, info[0], info[1], info[2],
                  model, list.c_str());
  }
  s.end();
  if (found == 0) return fail("no card answered");
  return 0;
}

// ---- dump --------------------------------------------------------------------

// One line for the gap of a resume, at the end of the turn in which the
// streams told theirs. `lost` sums what they lost where all of them know it;
// one that does not know makes it unknown.
void printResumeLine(const qiv::client::ResumeReport& r, bool lostKnown, uint64_t lost) {
  if (g_json) {
    std::printf("{\"resumed\":true,\"server_pid\":%u,\"lost_server_pid\":%u,\"without_server_ms\":%u,"
                "\"lost\":%s}\n",
                r.serverPid, r.lostServerPid, r.withoutServerMs,
                lostKnown ? std::to_string(lost).c_str() : "null");
  } else {
    std::printf("--- the server restarted: resumed with server pid %u after %u ms without a server (pid %u "
                "went away); records lost across the restart: %s\n",
                r.serverPid, r.withoutServerMs, r.lostServerPid,
                lostKnown ? std::to_string(lost).c_str() : "unknown");
  }
}

// The dump's command line.
struct DumpArgs {
  long limit = -1;                   // --count: records to print (-1: until Ctrl-C)
  bool resume = false;
  unsigned long resumeSeconds = 30;  // how long a resume waits for a server to come back
  unsigned long ringRecords = 0;     // 0: the rings as the server made them
  // --budget-us, --filter, --reject. With filters the records' numbers have
  // holes: sequence gaps are not counted.
  qiv::ctl::StreamOptions options;
  uint16_t card = 0;
  std::vector<DumpStream> streams;   // none named: every data stream of the card's model
  const char* pcapng = nullptr;      // --pcapng FILE|-: the records into a capture file, not as lines
};

// 0, or fail()'s status.
int parseDumpArgs(int argc, char** argv, DumpArgs* a) {
  const char* kUsage =
      "usage: qivctl dump CARD [PORT KIND ...] [--count N] [--ring RECORDS] [--resume] [--resume-limit SECONDS] "
      "[--pcapng FILE|-] [--budget-us N] [--filter OFFSET:WIDTH:MASK=VALUE ...] [--reject]";
  std::vector<const char*> pos;
  for (int i = 0; i < argc; ++i) {
    const int taken = qiv::ctl::parseStreamOption(argc, argv, &i, &a->options);
    if (taken > 0) return taken;
    if (taken == 0) continue;
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
      unsigned long n;
      if (!parseUnsigned(argv[++i], 10, LONG_MAX, &n)) return badArgs("bad --count", argv[i]);
      a->limit = static_cast<long>(n);
    } else if (!std::strcmp(argv[i], "--resume")) {
      a->resume = true;
    } else if (!std::strcmp(argv[i], "--resume-limit") && i + 1 < argc) {
      a->resume = true;
      if (!parseUnsigned(argv[++i], 10, 86400, &a->resumeSeconds)) return badArgs("bad --resume-limit", argv[i]);
    } else if (!std::strcmp(argv[i], "--ring") && i + 1 < argc) {
      if (!parseUnsigned(argv[++i], 10, 0xFFFFFFFF, &a->ringRecords) || a->ringRecords == 0)
        return badArgs("bad --ring", argv[i]);
    } else if (!std::strcmp(argv[i], "--pcapng") && i + 1 < argc) {
      a->pcapng = argv[++i];
      qiv::ctl::g_stdoutIsCapture = !std::strcmp(a->pcapng, "-");
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.empty() || pos.size() % 2 == 0) return badArgs(kUsage);
  unsigned long card = 0, port = 0, kind = 0;
  if (!parseUnsigned(pos[0], 10, 0xFFFF, &card)) return badArgs("bad CARD", pos[0]);
  a->card = static_cast<uint16_t>(card);
  for (size_t i = 1; i + 1 < pos.size(); i += 2) {
    if (!parseUnsigned(pos[i], 10, 0xFFFF, &port)) return badArgs("bad PORT", pos[i]);
    if (!parseUnsigned(pos[i + 1], 10, 0xFFFFFFFF, &kind)) return badArgs("bad KIND", pos[i + 1]);
    DumpStream d;
    d.port = static_cast<uint16_t>(port);
    d.kind = static_cast<uint32_t>(kind);
    a->streams.push_back(d);
  }
  return 0;
}

// Logs in (a resuming session with --resume) and opens the card; *b is the
// session's block, *r the open's result. 0, or fail()'s status.
int openDumpCard(Session& s, const DumpArgs& a, RequestBlock* b, int32_t* r) {
  qiv::client::LoginOptions opt;
  opt.resume = a.resume;
  opt.resumeTimeoutMs = static_cast<int>(a.resumeSeconds * 1000);
  if (int rc = loginOrFail(s, opt)) return rc;
  *b = s.block();
  return qiv::ctl::openCard(s, a.card, r);
}

// Gives one stream the ring asked for, attaches the event and starts the
// stream. 0, or fail()'s status (the session ended).
int startDumpStream(Session& s, RequestBlock b, const DumpArgs& a, DumpStream& d, qiv::port::Handle ev) {
  return qiv::ctl::startDumpStream(s, b, a.card, a.ringRecords, d, ev, &a.options);
}

// What the read loop of a dump keeps from turn to turn.
struct DumpLoop {
  uint64_t total = 0;       // records printed
  bool serverGone = false;
  bool pending = false;     // a stream filled its whole turn: read again at once
  uint32_t resumesChecked = 0;  // resumes whose cards were looked at
  uint32_t lineFor = 0;         // the resume whose line was printed
  // The gap of a resume, as the streams told it in this turn.
  int told = 0;
  bool allKnown = true;
  uint64_t lostInGap = 0;
  std::vector<uint8_t> records;
};

// Streams are read in turns of at most kReadTurn records, so a busy stream
// never keeps the others from being read (their rings would overflow). A
// turn is one readRecords call: the server's batch read where it has one.
constexpr uint32_t kReadTurn = 64;

// One turn of one stream: at most `turn` records, each printed.
void readDumpTurn(Session& s, const DumpArgs& a, DumpStream& d, uint32_t turn, DumpLoop* l) {
  l->records.resize(static_cast<size_t>(kReadTurn) * d.recordSize);
  qiv::client::RecordsRead got;
  Status rs = s.readRecords(static_cast<uint16_t>(d.kind), a.card, d.port, l->records.data(), turn * d.recordSize,
                            &got);
  // A read the server's end cut short: its records still count. A
  // resuming session goes on; its next read waits for the resume.
  if (rs != Status::Ok && (!a.resume || s.resumeState() == qiv::client::ResumeState::GaveUp)) l->serverGone = true;
  if (got.resumed) {
    d.gaps.restart();
    ++l->told;
    l->allKnown &= got.gapKnown;
    l->lostInGap += got.gapLost;
  }
  if (got.more) l->pending = true;
  for (uint32_t i = 0; i < got.count; ++i) {
    const uint8_t* raw = l->records.data() + static_cast<size_t>(i) * d.recordSize;
    if (d.filterHere && !a.options.passes(raw)) continue;
    const qiv::cli::DumpedRecord r = qiv::cli::readDumpedRecord(raw, d.presenceAt);
    if (a.options.filters.empty()) d.gaps.see(r.seq);  // filtered numbers have holes that are no losses
    ++l->total;
    qiv::cli::printRecordLine(g_json, r);
  }
}

// After a turn of a resuming session: fails when the dumped card came back
// as another, or not at all; prints the line of a resume whose gap the
// streams told. 0, or fail()'s status.
int lookAtResumes(Session& s, const DumpArgs& a, DumpLoop* l) {
  const qiv::client::ResumeReport rep = s.resumeReport();
  if (rep.resumes > l->resumesChecked) {
    l->resumesChecked = rep.resumes;
    // The dumped card came back as another, or not at all: nothing to dump.
    const uint16_t card = a.card;
    if ((rep.cardsGone | rep.cardsChanged | rep.cardsRefused) & (1u << (card & 15))) {
      const char* why = rep.cardsGone & (1u << (card & 15))      ? "it is not there any more"
                        : rep.cardsChanged & (1u << (card & 15)) ? "a card of another model is at its index"
                                                                  : "the new server would not open it";
      return fail(("card " + std::to_string(card) + " did not come back after the server restarted").c_str(), why);
    }
  }
  if (l->told > 0 && rep.resumes > l->lineFor) {
    printResumeLine(rep, l->allKnown && l->told == static_cast<int>(a.streams.size()), l->lostInGap);
    l->lineFor = rep.resumes;
  }
  return 0;
}

// Reads every stream in turns until Ctrl-C, --count records or the server's
// end, with a progress line on a terminal. 0, or fail()'s status.
int readDumpStreams(Session& s, DumpArgs& a, qiv::port::Handle ev, DumpLoop* l) {
  const bool tty = isatty(STDERR_FILENO) && !g_json;
  uint64_t lastShown = 0, lastTime = qiv::port::monotonicMs();
  // Waits through the library, which tells the server of each ring it reads
  // directly that we wait: then only a wait costs the server a signal.
  std::vector<qiv::client::StreamId> ids;
  for (const DumpStream& d : a.streams) ids.push_back({static_cast<uint16_t>(d.kind), a.card, d.port});
  while (!g_interrupted && !l->serverGone && (a.limit < 0 || static_cast<long>(l->total) < a.limit)) {
    bool ready = false;
    if (!l->pending &&
        s.waitRecords(ev, ids.data(), static_cast<int>(ids.size()), 200, &ready) == Status::ServerGone)
      l->serverGone = true;
    l->pending = false;
    l->told = 0;
    l->allKnown = true;
    l->lostInGap = 0;
    for (DumpStream& d : a.streams) {
      uint32_t turn = kReadTurn;
      if (a.limit >= 0) {
        long left = a.limit - static_cast<long>(l->total);
        if (left <= 0) break;
        if (left < static_cast<long>(turn)) turn = static_cast<uint32_t>(left);
      }
      readDumpTurn(s, a, d, turn, l);
      if (l->serverGone) break;
    }
    if (a.resume)
      if (int rc = lookAtResumes(s, a, l)) return rc;
    uint64_t now = qiv::port::monotonicMs();
    if (tty && now - lastTime >= 1000) {
      std::fprintf(stderr, "\r%llu records, %.0f/s, %llu lost   ", static_cast<unsigned long long>(l->total),
                   (l->total - lastShown) * 1000.0 / (now - lastTime),
                   static_cast<unsigned long long>(qiv::ctl::lostOnCard(a.card)));
      lastShown = l->total;
      lastTime = now;
    }
  }
  if (tty) std::fprintf(stderr, "\n");
  return 0;
}

// Stops the streams, closes the card, ends the session.
void endDump(Session& s, RequestBlock b, const DumpArgs& a, qiv::port::Handle ev) {
  qiv::ctl::stopAndClose(s, b, a.card, a.streams);
  s.end();
  qiv::port::closeHandle(ev);
}

// The closing line: records received, lost (the server's books), sequence
// gaps, and the resumes of a resuming session.
void printDumpSummary(bool resume, uint64_t total, uint64_t lost, uint64_t gaps, uint32_t resumes) {
  if (g_json && resume)
    std::printf("{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu,\"resumes\":%u}\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(gaps), resumes);
  else if (g_json)
    std::printf("{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu}\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps));
  else if (resume)
    std::fprintf(stderr, "%llu records received, %llu lost, %llu sequence gaps, %u resume(s)\n",
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(gaps), resumes);
  else
    std::fprintf(stderr, "%llu records received, %llu lost, %llu sequence gaps\n",
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(gaps));
}

// ---- record, dump --pcapng ---------------------------------------------------
// The records into a capture file (tools/recorder.h), not as lines.
int dumpToCapture(const DumpArgs& a) {
  if (a.resume) return badArgs("--resume does not go with --pcapng");
  qiv::ctl::RecordOptions o;
  o.path = a.pcapng;
  if (a.streams.empty()) o.wholeCard = a.card;
  for (const DumpStream& d : a.streams) o.streams.push_back({a.card, d.port, d.kind});
  o.count = a.limit;
  o.ringRecords = a.ringRecords;
  o.options = a.options;
  o.application = "qivctl " PROJECT_VERSION;
  catchInterrupts();
  return qiv::ctl::record(o, &g_interrupted);
}

// A number with a fraction, above 0 and at most max.
bool parseDecimal(const char* s, double max, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || errno == ERANGE || !(v > 0) || v > max) return false;
  *out = v;
  return true;
}

int cmdRecord(int argc, char** argv) {
  const char* kUsage =
      "usage: qivctl record FILE CARD PORT KIND [CARD PORT KIND ...] [--count N] [--seconds S] [--rotate-mb M] "
      "[--rotate-seconds S] [--ring RECORDS] [--budget-us N] [--filter OFFSET:WIDTH:MASK=VALUE ...] [--reject]";
  qiv::ctl::RecordOptions o;
  std::vector<const char*> pos;
  for (int i = 0; i < argc; ++i) {
    const int taken = qiv::ctl::parseStreamOption(argc, argv, &i, &o.options);
    if (taken > 0) return taken;
    if (taken == 0) continue;
    const bool more = i + 1 < argc;
    double v = 0;
    if (!std::strcmp(argv[i], "--count") && more) {
      unsigned long n;
      if (!parseUnsigned(argv[++i], 10, LONG_MAX, &n)) return badArgs("bad --count", argv[i]);
      o.count = static_cast<long>(n);
    } else if (!std::strcmp(argv[i], "--seconds") && more) {
      if (!parseDecimal(argv[++i], 1e9, &o.seconds)) return badArgs("bad --seconds", argv[i]);
    } else if (!std::strcmp(argv[i], "--rotate-mb") && more) {
      // At least 10 kB a file: each file holds its header, interfaces and statistics too.
      if (!parseDecimal(argv[++i], 1e9, &v) || v < 0.01) return badArgs("bad --rotate-mb (0.01 or more)", argv[i]);
      o.rotateBytes = v * 1e6;
    } else if (!std::strcmp(argv[i], "--rotate-seconds") && more) {
      if (!parseDecimal(argv[++i], 1e9, &o.rotateSeconds)) return badArgs("bad --rotate-seconds", argv[i]);
    } else if (!std::strcmp(argv[i], "--ring") && more) {
      if (!parseUnsigned(argv[++i], 10, 0xFFFFFFFF, &o.ringRecords) || o.ringRecords == 0)
        return badArgs("bad --ring", argv[i]);
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.size() < 4 || (pos.size() - 1) % 3 != 0) return badArgs(kUsage);
  o.path = pos[0];
  qiv::ctl::g_stdoutIsCapture = o.path == "-";
  if (o.path.empty()) return badArgs(kUsage);
  if (o.path == "-" && (o.rotateBytes > 0 || o.rotateSeconds > 0))
    return badArgs("standard output does not rotate: name a file to rotate");
  for (size_t i = 1; i + 2 < pos.size(); i += 3) {
    unsigned long card = 0, port = 0, kind = 0;
    if (!parseUnsigned(pos[i], 10, 0xFFFF, &card)) return badArgs("bad CARD", pos[i]);
    if (!parseUnsigned(pos[i + 1], 10, 0xFFFF, &port)) return badArgs("bad PORT", pos[i + 1]);
    if (!parseUnsigned(pos[i + 2], 10, 0xFFFFFFFF, &kind)) return badArgs("bad KIND", pos[i + 2]);
    o.streams.push_back({static_cast<uint16_t>(card), static_cast<uint16_t>(port), static_cast<uint32_t>(kind)});
  }
  o.application = "qivctl " PROJECT_VERSION;
  catchInterrupts();
  return qiv::ctl::record(o, &g_interrupted);
}

int cmdDump(int argc, char** argv) {
  DumpArgs a;
  if (int rc = parseDumpArgs(argc, argv, &a)) return rc;
  if (a.pcapng != nullptr) return dumpToCapture(a);
  Session s;
  RequestBlock b{nullptr};
  int32_t r = 0;
  if (int rc = openDumpCard(s, a, &b, &r)) return rc;
  if (a.streams.empty()) qiv::ctl::addModelStreams(s, b, a.card, r, &a.streams);
  qiv::port::Handle ev = qiv::port::createEvent(nullptr);
  for (DumpStream& d : a.streams)
    if (int rc = startDumpStream(s, b, a, d, ev)) return rc;
  if (!g_json)
    std::fprintf(stderr, "dumping %zu stream(s) of card %u; Ctrl-C stops\n", a.streams.size(),
                 static_cast<unsigned>(a.card));

  catchInterrupts();
  DumpLoop l;
  if (int rc = readDumpStreams(s, a, ev, &l)) return rc;
  if (l.serverGone && a.resume)
    return fail("server gone", ("no server came back within " + std::to_string(a.resumeSeconds) + " s").c_str());
  if (l.serverGone) return fail("server gone");

  // The lost counts, as the server's books have them, before the streams stop.
  uint64_t lost = qiv::ctl::lostOnCard(a.card);
  const uint32_t resumes = s.resumeReport().resumes;
  endDump(s, b, a, ev);
  uint64_t gaps = 0;
  for (const DumpStream& d : a.streams) gaps += d.gaps.gaps();
  printDumpSummary(a.resume, l.total, lost, gaps, resumes);
  return 0;
}

// ---- call --------------------------------------------------------------------
int cmdCall(int argc, char** argv) {
  if (argc < 2) return badArgs("usage: qivctl call TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]");
  unsigned long type = 0, subtype = 0;
  if (!parseUnsigned(argv[0], 0, 0xFFFF, &type)) return badArgs("bad TYPE", argv[0]);
  if (!parseUnsigned(argv[1], 0, 0xFFFF, &subtype)) return badArgs("bad SUBTYPE", argv[1]);
  // Every field is read before the server is asked for anything.
  std::vector<qiv::cli::CallField> fields;
  for (int i = 2; i < argc; ++i) {
    qiv::cli::CallField f;
    if (const char* bad = qiv::cli::parseCallField(argv[i], &f)) return badArgs(bad, argv[i]);
    fields.push_back(f);
  }

  Session s;
  if (int rc = loginOrFail(s)) return rc;
  RequestBlock b = s.block();
  std::memset(b.base, 0, qiv::kRequestBlockSize);
  for (const qiv::cli::CallField& f : fields) std::memcpy(b.at(f.offset), f.bytes.data(), f.bytes.size());
  std::vector<uint8_t> before(b.base, b.base + qiv::kRequestBlockSize);
  int32_t r = 0;
  if (s.request(static_cast<uint16_t>(type), static_cast<uint16_t>(subtype), &r) != Status::Ok)
    return fail("request failed", "server gone");
  std::vector<uint8_t> after(b.base, b.base + qiv::kRequestBlockSize);
  // A result the server wrote itself says what it means; the device's last
  // error text belongs to the device's codes only.
  const char* meaning = qiv::serverResultText(r);
  std::string text = r == qiv::RES_OK ? "" : meaning ? meaning : lastErrorText(s);
  s.end();

  return qiv::cli::printCallAnswer(g_json, r, meaning, text, before.data(), after.data());
}

// `qivctl --remote ...` belongs to qivctl-remote, the program beside this
// one that a build with the DDS bridge makes (bridge/): it takes the same
// arguments, and the plain qivctl never depends on DDS.
// On Windows it runs as a child (tools/remote_win32.h).
int runRemote(const std::vector<char*>& args) {
  char dir[4096];
  qiv::port::executableDir(dir, sizeof dir);
  std::string prog = std::string(dir) + "qivctl-remote";
#ifdef _WIN32
  (void)args;  // taken again from the command line, in UTF-16
  int code = 1;
  if (qiv::tools::runRemoteProgram(prog, g_json, &code)) return code;
  return fail(("--remote needs " + prog + ".exe (built where Cyclone DDS is found)").c_str());
#else
  std::vector<char*> argv = {prog.data()};
  if (g_json) argv.push_back(const_cast<char*>("--json"));
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  execv(prog.c_str(), argv.data());
  return fail(("--remote needs " + prog + " (built where Cyclone DDS is found)").c_str(), std::strerror(errno));
#endif
}

// ---- stop --------------------------------------------------------------------
// Exit codes: 0 the server stopped (or none ran), 3 it refused (a client holds
// a card open), 4 it did not answer or did not end, 1 the request can't be made.
int cmdStop() {
#ifndef _WIN32
  return fail("stop requests are taken by the Windows server only; stop this one with SIGINT or SIGTERM "
              "(systemctl --user stop qivserverd)");
#else
  constexpr int kAnswerMs = 5000;  // a server that takes requests answers at once
  constexpr int kEndMs = 60000;    // its clean stop waits up to 10 s for sessions and streams, twice
  constexpr int kRefusedBooksMs = 1000;  // a refusal's books, several of the status block's 100 ms
  uint32_t pid = 0;
  const qiv::StopAnswer answer = qiv::requestServerStop(kAnswerMs, kEndMs, &pid);
  struct Outcome {
    int code;
    const char* key;
    const char* text;
  };
  Outcome o{1, "failed", "the stop request can't be made"};
  switch (answer) {
    case qiv::StopAnswer::kNoServer: o = {0, "none", "no server running"}; break;
    case qiv::StopAnswer::kStopped: o = {0, "stopped", "server stopped"}; break;
    case qiv::StopAnswer::kRefused:
      o = {3, "refused", "the server refused to stop: clients hold cards open (close them, then ask again)"};
      break;
    case qiv::StopAnswer::kNoAnswer:
      o = {4, "no_answer", "the server did not answer the stop request (it takes none: stop it from its panel)"};
      break;
    case qiv::StopAnswer::kNotEnded: o = {4, "not_ended", "the server took the stop request but has not ended"}; break;
    case qiv::StopAnswer::kFailed: {
      char why[1024];
      if (!qiv::port::checkObjectDirectory(why, sizeof why)) return fail(why);
      return fail(o.text);
    }
  }
  // A refusal says how many card-open records the server's books hold. The
  // server refused for at least one, which the status block, published every
  // 100 ms, may not show yet: a block that shows none is read again, for a
  // while.
  int held = -1;
  if (answer == qiv::StopAnswer::kRefused) {
    qiv::StatusBlock* st = new qiv::StatusBlock;
    const uint64_t until = qiv::port::monotonicMs() + kRefusedBooksMs;
    while (qiv::readStatus(st)) {
      held = static_cast<int>(st->cardRecordCount);
      if (held > 0 || qiv::port::monotonicMs() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    delete st;
  }
  if (g_json) {
    std::printf("{\"result\":\"%s\",\"pid\":%u", o.key, pid);
    if (held >= 0) std::printf(",\"card_records\":%d", held);
    std::printf("}\n");
  } else {
    std::printf("%s", o.text);
    if (pid != 0 && answer != qiv::StopAnswer::kNoServer) std::printf(" (pid %u)", pid);
    if (held >= 0) std::printf("; card-open records: %d", held);
    std::printf("\n");
  }
  return o.code;
#endif
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivctl [--json] status\n"
               "       qivctl [--json] cards\n"
               "       qivctl [--json] dump CARD [PORT KIND ...] [--count N] [--ring RECORDS] [--resume] [--resume-limit SECONDS]\n"
               "                            [--pcapng FILE|-] [STREAM OPTIONS]\n"
               "       qivctl [--json] record FILE CARD PORT KIND [CARD PORT KIND ...] [--count N] [--seconds S]\n"
               "                              [--rotate-mb M] [--rotate-seconds S] [--ring RECORDS] [STREAM OPTIONS]\n"
               "         STREAM OPTIONS: [--budget-us N] [--filter OFFSET:WIDTH:MASK=VALUE|OFFSET:WIDTH:MASK!=VALUE ...]\n"
               "                         [--reject]\n"
               "       qivctl [--json] call TYPE SUBTYPE [u8|u16|u32|str:OFFSET=VALUE ...]\n"
               "       qivctl [--json] stop\n"
               "       qivctl --remote ...     the cards of other machines, over DDS (qivctl-remote --help)\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  setvbuf(stdout, nullptr, _IONBF, 0);  // the C runtime has no line buffering
#else
  setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
  std::vector<char*> args;
  bool remote = false;  // everything else, --help included, goes to qivctl-remote
  for (int i = 1; i < argc; ++i) remote |= !std::strcmp(argv[i], "--remote");
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) g_json = true;
    else if (!std::strcmp(argv[i], "--remote")) {}
    else if (!remote && (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h"))) { usage(stdout); return 0; }
    else args.push_back(argv[i]);
  }
  if (remote) return runRemote(args);
  if (args.empty()) { usage(stderr); return 2; }
  std::string cmd = args[0];
  int n = static_cast<int>(args.size()) - 1;
  char** rest = args.data() + 1;
  // A command that takes no words refuses any, before it asks the server.
  if (cmd == "status" && n == 0) return cmdStatus();
  if (cmd == "cards" && n == 0) return cmdCards();
  if (cmd == "dump") return cmdDump(n, rest);
  if (cmd == "record") return cmdRecord(n, rest);
  if (cmd == "call") return cmdCall(n, rest);
  if (cmd == "stop" && n == 0) return cmdStop();
  usage(stderr);
  return 2;
}
