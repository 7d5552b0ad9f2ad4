// Bad input for a bridge, from one participant on the domain (run by
// bridge_netns.sh on host B): a flood of demands beyond what one reader may
// ask for, a demand that names another reader, requests outside the block or
// of the session's end, and then one good request, which must still be served.
//   bridge_abuse --domain N --security DIR HOST
// Prints "ok: ..." or "FAILED: ..." lines; exits 0 when all passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/dds_link.h"
#include "bridge/remote_request.h"
#include "core/channel/request_block.h"
#include "port/port.h"

namespace {

using namespace qiv::bridge;

// Counts failed checks across the whole run, so a failure doesn't stop later checks; main turns
// any nonzero count into exit code 1.
int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  failures += !ok;
}

// Calls done before looking at the clock, so it runs at least once even with ms of 0. The callers'
// done functions also take samples and keep counts, so each call may change state.
template <typename F>
bool pollFor(int ms, F done) {
  for (uint64_t until = qiv::port::monotonicMs() + ms;;) {
    if (done()) return true;
    if (qiv::port::monotonicMs() >= until) return false;
    dds_sleepfor(DDS_MSECS(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "--domain") != 0 || std::strcmp(argv[3], "--security") != 0) {
    std::fprintf(stderr, "usage: bridge_abuse --domain N --security DIR HOST\n");
    return 2;
  }
  LinkOptions opt;
  opt.domain = std::atoi(argv[2]);
  opt.securityDir = argv[4];
  const std::string host = argv[5];
  std::string why;
  dds_entity_t pp = makeParticipant(opt, &why);
  if (pp < 0) {
    std::printf("FAILED: %s\n", why.c_str());
    return 1;
  }
  const std::string me = participantIdOf(pp);
  dds_entity_t dt = makeTopic(pp, Topic::Demand), ft = makeTopic(pp, Topic::FeedState);
  dds_entity_t qt = makeTopic(pp, Topic::Request), rt = makeTopic(pp, Topic::Reply);
  dds_entity_t dw = makeWriter(pp, dt, Topic::Demand, hostPartition(host));
  dds_entity_t fr = makeReader(pp, ft, Topic::FeedState, hostPartition(host));
  dds_entity_t qw = makeWriter(pp, qt, Topic::Request, hostPartition(host));
  dds_entity_t rr = makeReader(pp, rt, Topic::Reply, replyPartition(host, me));
  auto matched = [&](dds_entity_t w) {
    dds_publication_matched_status_t st;
    return dds_get_publication_matched_status(w, &st) == DDS_RETCODE_OK && st.current_count > 0;
  };
  if (!pollFor(10000, [&] { return matched(dw) && matched(qw); })) {
    std::printf("FAILED: no bridge of %s answers\n", host.c_str());
    return 1;
  }

  // A flood of demands from one reader: 40 streams, of which it may have 16.
  constexpr int kFlood = 40;
  // A demand of kind 1 for one stream of `host`, in the name of `reader`.
  // (Its strings point into host and reader, which outlive every write.)
  auto demand = [&](uint16_t card, int port, const std::string& reader) {
    qivdds_Demand d{};
    d.host = keyField(host);
    d.card = card;
    d.port = static_cast<uint16_t>(port);
    d.kind = 1;
    d.reader = keyField(reader);
    return d;
  };
  for (int port = 0; port < kFlood; ++port) {
    qivdds_Demand d = demand(0, port, me);
    dds_write(dw, &d);
  }
  // And one that names another reader: it must be ignored.
  const std::string other = "00000000000000000000000000000001";
  qivdds_Demand spoof = demand(1, 0, other);
  dds_write(dw, &spoof);
  int answered = 0, capped = 0, spoofed = 0;
  bool seen[kFlood] = {};
  pollFor(15000, [&] {
    void* s[32] = {nullptr};
    dds_sample_info_t in[32];
    int n;
    while ((n = dds_take(fr, s, in, 32, 32)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!in[i].valid_data) continue;
        const auto& f = *static_cast<const qivdds_FeedState*>(s[i]);
        if (f.reader == nullptr || me != f.reader) {
          spoofed += f.reader != nullptr && other == f.reader;
          continue;
        }
        if (f.card != 0 || f.port >= kFlood || seen[f.port]) continue;
        seen[f.port] = true;
        ++answered;
        capped += std::strstr(f.text, "at most 16") != nullptr;
      }
      dds_return_loan(fr, s, n);
    }
    return answered == kFlood;
  });
  check(answered == kFlood, "every demand of the flood was answered (" + std::to_string(answered) + " of 40)");
  check(capped == kFlood - 16, "demands beyond 16 for one reader were refused (" + std::to_string(capped) + ")");
  check(spoofed == 0, "a demand naming another reader was ignored");
  for (int port = 0; port < kFlood; ++port) {
    qivdds_Demand d = demand(0, port, me);
    dds_dispose(dw, &d);
  }

  // Requests: each answered in turn, by id.
  uint64_t nextId = 1;
  auto send = [&](uint16_t type, uint16_t subtype, uint16_t offset, size_t len, uint32_t* status, int32_t* result,
                  std::string* text) {
    std::vector<uint8_t> bytes(len, 0);
    qivdds_Piece p{};
    p.offset = offset;
    p.bytes._length = p.bytes._maximum = static_cast<uint32_t>(len);
    p.bytes._buffer = bytes.data();
    qivdds_Request rq{};
    rq.client = keyField(me);
    rq.id = nextId++;
    rq.type = type;
    rq.subtype = subtype;
    rq.pieces._length = rq.pieces._maximum = 1;
    rq.pieces._buffer = &p;
    dds_write(qw, &rq);
    return pollFor(15000, [&] {
      void* s[4] = {nullptr};
      dds_sample_info_t in[4];
      int n = dds_take(rr, s, in, 4, 4);
      bool got = false;
      for (int i = 0; i < n; ++i) {
        if (!in[i].valid_data) continue;
        const auto& a = *static_cast<const qivdds_Reply*>(s[i]);
        if (a.id != rq.id) continue;
        *status = a.status;
        *result = a.result;
        *text = a.text;
        got = true;
      }
      if (n > 0) dds_return_loan(rr, s, n);
      return got;
    });
  };
  struct Case {
    const char* name;
    uint16_t type, subtype, offset;
    size_t len;
    uint32_t status;
    const char* says;
  } cases[] = {
      {"a piece in the block's header", 0, 11, 100, 4, 2, "before the argument area"},
      {"a piece past the block's end", 0, 11, 600, 9476, 2, "past the end"},
      {"the end of the session", qiv::kTypeEndSession, 0, 524, 2, 2, "cannot end its session"},
      {"a good request after them", 0, 11, 524, 2, 1, ""},
  };
  for (const Case& c : cases) {
    uint32_t status = 0;
    int32_t result = 0;
    std::string text;
    bool got = send(c.type, c.subtype, c.offset, c.len, &status, &result, &text);
    check(got && status == c.status && text.find(c.says) != std::string::npos &&
              (c.status != 1 || result == qiv::RES_OK),
          std::string(c.name) + ": status " + std::to_string(status) + ", result " + std::to_string(result) + " " +
              text);
  }
  dds_delete(pp);
  dds_delete(DDS_CYCLONEDDS_HANDLE);
  return failures == 0 ? 0 : 1;
}
