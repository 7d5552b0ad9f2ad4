// The steps of reading a card's streams (stream_steps.h).
#include "tools/stream_steps.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/cli_values.h"
#include "cli/filter_words.h"
#include "client/server_status.h"
#include "core/channel/card_models.h"
#include "core/channel/status_block.h"
#include "core/families/record_reads.h"
#include "core/families/stream_subtypes.h"
#include "tools/ctl_common.h"

namespace qiv::ctl {

using client::Session;
using client::Status;

bool describeStream(DumpStream* d) {
  StreamSubtypes sub;
  const RecordRead* rr = recordReadOf(d->kind);
  if (rr == nullptr || !streamSubtypesOf(d->kind, &sub)) return false;
  d->setEvent = sub.setEvent;
  d->start = sub.start;
  d->stop = sub.stop;
  d->read = rr->readSubtype;
  d->recordSize = rr->recordSize;
  d->presenceAt = rr->presenceOffset;
  return true;
}

int32_t streamRequest(Session& s, uint16_t card, const DumpStream& d, uint16_t subtype, bool* ok) {
  RequestBlock b = s.block();
  b.setU16(kOffCard, card);
  b.setU16(kOffPort, d.port);
  int32_t r = 0;
  *ok = s.request(static_cast<uint16_t>(d.kind), subtype, &r) == Status::Ok;
  return r;
}

uint64_t lostOnCard(uint16_t card) {
  uint64_t lost = 0;
  StatusBlock* st = new StatusBlock;
  if (readStatus(st)) {
    for (uint32_t i = 0; i < st->subscriptionCount; ++i) {
      const StatusSubscription& sub = st->subscriptions[i];
      if (sub.clientPid == port::currentProcessId() && sub.card == card) lost += sub.lostCount;
    }
  }
  delete st;
  return lost;
}

std::string whyNotOpen(uint16_t card, uint16_t port, uint32_t kind) {
  const uint32_t me = port::currentProcessId();
  StatusBlock* st = new StatusBlock;
  std::string why;
  // The status block is rewritten every 100 ms: wait for our open to show.
  for (uint64_t until = port::monotonicMs() + 1000; why.empty();) {
    bool mine = false;
    if (readStatus(st))
      for (uint32_t i = 0; i < st->cardRecordCount && !mine; ++i)
        mine = st->cards[i].clientPid == me && st->cards[i].card == card;
    if (!mine) {
      if (port::monotonicMs() >= until) break;
      timespec ts{0, 20 * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    bool stream = false, subscribed = false;
    for (uint32_t i = 0; i < st->streamCount; ++i) {
      const StatusStream& s = st->streams[i];
      if (s.card != card || s.port != port || s.kind != kind) continue;
      stream = true;
      for (uint32_t k = 0; k < st->subscriptionCount; ++k)
        subscribed |= st->subscriptions[k].clientPid == me && st->subscriptions[k].stream == s.index;
    }
    if (!stream && kind != 7 && kind != 21) why = "the card has no such stream";
    else if (stream && !subscribed)
      why = "the card opened, but the server had no subscription place left for this client";
    else break;
  }
  delete st;
  return why;
}

int openCard(Session& s, uint16_t card, int32_t* r) {
  RequestBlock b = s.block();
  b.setU16(kOffCard, card);
  if (s.request(kTypeCardManagement, kSubtypeOpenCard, r) != Status::Ok)
    return fail("open card failed", "server gone");
  if (*r != RES_OK && *r != RES_ALREADY_OPEN) {
    std::string text = resultText(s, *r);
    s.end();
    return fail(("cannot open card " + std::to_string(card) + " (result " + std::to_string(*r) + ")").c_str(),
                text.c_str());
  }
  return 0;
}

void addModelStreams(Session& s, RequestBlock b, uint16_t card, int32_t r, std::vector<DumpStream>* streams) {
  b.setU16(kOffCard, card);
  s.request(kTypeCardManagement, kSubtypeDeviceInfo, &r);
  uint16_t ports[32];
  uint32_t kinds[32];
  int n = r == RES_OK ? modelStreamRegistrations(b.u32(kOffModelCode), ports, kinds, 32) : 0;
  for (int i = 0; i < n; ++i) {
    DumpStream d;
    d.port = ports[i];
    d.kind = kinds[i];
    streams->push_back(d);
  }
}

uint32_t cardModel(Session& s, uint16_t card) {
  RequestBlock b = s.block();
  b.setU16(kOffCard, card);
  int32_t r = 0;
  if (s.request(kTypeCardManagement, kSubtypeDeviceInfo, &r) != Status::Ok || r != RES_OK) return 0;
  return b.u32(kOffModelCode);
}

int sizeDumpRing(Session& s, uint16_t card, unsigned long ringRecords, const DumpStream& d) {
  // A larger ring rides out the moments this process is not scheduled.
  client::RingCapacity ring;
  if (s.setRingCapacity(static_cast<uint16_t>(d.kind), card, d.port, static_cast<uint32_t>(ringRecords), &ring) !=
      Status::Ok) {
    s.end();
    return fail("ring size request failed", "server gone");
  }
  if (ring.result == RES_UNKNOWN_REQUEST) {
    std::fprintf(stderr, "%s: this server has no ring sizes; port %u kind %u keeps the ring it made\n", g_program,
                 static_cast<unsigned>(d.port), static_cast<unsigned>(d.kind));
  } else if (ring.result != RES_OK) {
    std::string text = ring.result == RES_RING_SIZE
                           ? "the server gives this ring at most " + std::to_string(ring.available) +
                                 " records now (a ring of this kind at most " + std::to_string(ring.maxCapacity) + ")"
                           : resultText(s, ring.result);
    s.end();
    return fail(("cannot give port " + std::to_string(d.port) + " kind " + std::to_string(d.kind) + " a ring of " +
                 std::to_string(ringRecords) + " records (result " + std::to_string(ring.result) + ")").c_str(),
                text.c_str());
  }
  return 0;
}

int attachAndStart(Session& s, RequestBlock b, uint16_t card, DumpStream& d, port::Handle ev) {
  bool ok;
  b.setU32(kOffStreamEvent, s.giveEvent(ev));
  int32_t rs = streamRequest(s, card, d, d.setEvent, &ok);
  int32_t rt = ok && rs == RES_OK ? streamRequest(s, card, d, d.start, &ok) : rs;
  if (!ok || rt != RES_OK) {
    std::string text = ok ? resultText(s, rt) : "server gone";
    if (ok && rt == RES_NOT_OPEN) {
      std::string why = whyNotOpen(card, d.port, d.kind);
      if (!why.empty()) text = why;
    }
    s.end();
    return fail(("cannot start port " + std::to_string(d.port) + " kind " + std::to_string(d.kind) + " (result " +
                 std::to_string(rt) + ")").c_str(),
                text.c_str());
  }
  return 0;
}

int parseStreamOption(int argc, char** argv, int* i, StreamOptions* o) {
  const bool more = *i + 1 < argc;
  const char* arg = argv[*i];
  if (!std::strcmp(arg, "--budget-us") && more) {
    ++*i;
    if (!cli::parseUnsigned(argv[*i], 10, 10000000, &o->budgetUs))
      return badArgs("bad --budget-us (0 to 10000000)", argv[*i]);
    return 0;
  }
  if (!std::strcmp(arg, "--filter") && more) {
    ++*i;
    filter::Entry e;
    if (const char* why = cli::parseFilterWords(argv[*i], &e)) return badArgs("bad --filter", why);
    if (o->filters.size() == filter::kMaxFilterEntries) return badArgs("bad --filter", "at most 32 entries");
    o->filters.push_back(e);
    return 0;
  }
  if (!std::strcmp(arg, "--reject")) {
    o->reject = true;
    return 0;
  }
  return -1;
}

int setBudgetAndFilters(Session& s, uint16_t card, const StreamOptions& o, DumpStream& d) {
  const uint16_t kind = static_cast<uint16_t>(d.kind);
  if (o.budgetUs != 0) {
    client::RingCapacity ring;
    if (s.setLatencyBudget(kind, card, d.port, static_cast<uint32_t>(o.budgetUs), &ring) != Status::Ok) {
      s.end();
      return fail("latency budget request failed", "server gone");
    }
    if (ring.result == RES_UNKNOWN_REQUEST) {
      std::fprintf(stderr, "qivctl: this server has no latency budgets; port %u kind %u wakes as made\n",
                   static_cast<unsigned>(d.port), static_cast<unsigned>(d.kind));
    } else if (ring.result != RES_OK) {
      std::string text = resultText(s, ring.result);
      s.end();
      return fail(("cannot give port " + std::to_string(d.port) + " kind " + std::to_string(d.kind) +
                   " a latency budget (result " + std::to_string(ring.result) + ")").c_str(), text.c_str());
    }
  }
  if (o.filters.empty()) return 0;
  client::FilterResult f;
  if (s.setFilters(kind, card, d.port, o.mode(), o.filters.data(), static_cast<uint32_t>(o.filters.size()), &f) !=
      Status::Ok) {
    s.end();
    return fail("filter request failed", "server gone");
  }
  if (f.result == RES_UNKNOWN_REQUEST) {
    std::fprintf(stderr, "qivctl: this server has no filters; the records of port %u kind %u that do not pass "
                 "are kept out here\n", static_cast<unsigned>(d.port), static_cast<unsigned>(d.kind));
    d.filterHere = true;
  } else if (f.result != RES_OK) {
    std::string text = f.result == RES_FILTER ? "entry " + std::to_string(f.badEntry + 1) +
                                                    " does not fit a record of " + std::to_string(d.recordSize) +
                                                    " bytes"
                                              : resultText(s, f.result);
    s.end();
    return fail(("cannot filter port " + std::to_string(d.port) + " kind " + std::to_string(d.kind) + " (result " +
                 std::to_string(f.result) + ")").c_str(), text.c_str());
  }
  return 0;
}

int startDumpStream(Session& s, RequestBlock b, uint16_t card, unsigned long ringRecords, DumpStream& d,
                    port::Handle ev, const StreamOptions* o) {
  if (!describeStream(&d)) {
    s.end();
    return fail(("kind " + std::to_string(d.kind) + " has no records to dump").c_str());
  }
  const bool wantsOptions = o != nullptr && (o->budgetUs != 0 || !o->filters.empty());
  bool afterStart = false;
  if (ringRecords != 0 || wantsOptions) {
    client::RingCapacity ring;
    if (s.setRingCapacity(static_cast<uint16_t>(d.kind), card, d.port, 0, &ring) != Status::Ok) {
      s.end();
      return fail("ring size request failed", "server gone");
    }
    afterStart = ring.result == RES_STREAM_STATE;
  }
  if (!afterStart) {
    if (ringRecords != 0)
      if (int rc = sizeDumpRing(s, card, ringRecords, d)) return rc;
    if (o != nullptr)
      if (int rc = setBudgetAndFilters(s, card, *o, d)) return rc;
  }
  if (int rc = attachAndStart(s, b, card, d, ev)) return rc;
  if (!afterStart) return 0;
  if (ringRecords != 0)
    if (int rc = sizeDumpRing(s, card, ringRecords, d)) return rc;
  if (o == nullptr) return 0;
  if (int rc = setBudgetAndFilters(s, card, *o, d)) return rc;
  if (!o->filters.empty()) d.filterHere = true;
  return 0;
}

void stopAndClose(Session& s, RequestBlock b, uint16_t card, const std::vector<DumpStream>& streams) {
  for (const DumpStream& d : streams) {
    bool ok;
    streamRequest(s, card, d, d.stop, &ok);
  }
  int32_t r = 0;
  b.setU16(kOffCard, card);
  s.request(kTypeCardManagement, kSubtypeCloseCard, &r);
}

}  // namespace qiv::ctl
