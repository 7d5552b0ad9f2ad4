// The page's messages as JSON (page_json.h lists them).
#include "web/page_json.h"

#include <cstring>
#include <set>

#include "core/devicelib/sim_records.h"
#include "core/streams/stream_kinds.h"
#include "web/json_out.h"

namespace qiv::web {

namespace {

// These overloads cover signed and unsigned 32 and 64 bit values, so a call site converts to text
// without choosing a format. Narrower fields such as card and port are widened with uint32_t{}
// first, which names the overload they take.
std::string num(uint64_t v) { return std::to_string(v); }
std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint32_t v) { return std::to_string(v); }
std::string num(int32_t v) { return std::to_string(v); }

// Gives bare members, with no braces and no comma at either end, so each caller can put them at
// the start, middle or end of its own object.
std::string keyJson(const StreamKey& k) {
  return "\"card\":" + num(uint32_t{k.card}) + ",\"port\":" + num(uint32_t{k.port}) + ",\"kind\":" + num(k.kind) +
         ",\"id\":" + jsonString(streamId(k));
}

}  // namespace

// "texts" maps a language code to an object that maps message numbers to texts, as in
// "texts":{"en":{"5":"Server"}}. With no language at all it stays an empty object, so the message
// is valid JSON either way.
std::string helloJson(const char* version, const std::vector<LanguageTexts>& languages) {
  std::string out = "{\"type\":\"hello\",\"version\":" + jsonString(version) + ",\"texts\":{";
  bool firstLanguage = true;
  for (const LanguageTexts& l : languages) {
    if (!firstLanguage) out += ',';
    firstLanguage = false;
    appendJsonString(&out, l.code);
    out += ":{";
    bool first = true;
    for (const auto& [n, text] : l.texts) {
      if (!first) out += ',';
      first = false;
      // JSON allows only strings as member names, so the message number goes in quotes.
      out += "\"" + std::to_string(n) + "\":";
      appendJsonString(&out, text);
    }
    out += '}';
  }
  return out + "}}";
}

std::string stateJson(const Books& books, const std::vector<ReadCount>& reads) {
  std::string out = "{\"type\":\"state\",\"running\":";
  out += books.have ? "true" : "false";
  out += ",\"ownPid\":" + num(books.ownPid);
  // books.status may be dereferenced only when have is set. Without a server the message therefore
  // ends here with running false and ownPid; a reader must expect every later member to be absent.
  if (!books.have) return out + "}";
  const StatusBlock& st = *books.status;
  out += ",\"serverPid\":" + num(st.serverPid);
  out += ",\"sessions\":" + num(st.sessionCount);
  out += ",\"cardRecords\":" + num(st.cardRecordCount);
  out += ",\"cardsInUse\":" + num(books.cardsInUse());
  out += ",\"resumed\":" + num(st.resumedSessions);
  out += ",\"givenEvents\":" + num(st.giftCount);

  out += ",\"clients\":[";
  for (uint32_t i = 0; i < st.sessionCount; ++i) {
    const uint32_t pid = st.sessions[i];
    if (i) out += ',';
    out += "{\"pid\":" + num(pid) + ",\"program\":" + jsonString(books.program(pid));
    out += ",\"resumed\":";
    out += st.sessionResumed[i] ? "true" : "false";
    out += ",\"cards\":[";
    bool first = true;
    // Cards, and the subscriptions below, are matched to the session by pid alone, so sessions
    // that share a pid each list everything that process holds.
    for (uint32_t c = 0; c < st.cardRecordCount; ++c) {
      if (st.cards[c].clientPid != pid) continue;
      if (!first) out += ',';
      first = false;
      out += num(uint32_t{st.cards[c].card});
    }
    out += "],\"subs\":[";
    first = true;
    for (uint32_t k = 0; k < st.subscriptionCount; ++k) {
      const StatusSubscription& s = st.subscriptions[k];
      if (s.clientPid != pid) continue;
      if (!first) out += ',';
      first = false;
      // subscriptionFiltered and subscriptionFilters run parallel to subscriptions and must be
      // read with the same index k. The reject flag shares a value with the rest of the filter
      // word and is masked off, so it doesn't inflate the number sent as "filters".
      out += "{" + keyJson({s.card, s.port, s.kind}) + ",\"started\":" + (s.started ? "true" : "false") +
             ",\"fill\":" + num(s.count) + ",\"capacity\":" + num(s.capacity) + ",\"lost\":" + num(s.lostCount) +
             ",\"filtered\":" + num(st.subscriptionFiltered[k]) + ",\"filters\":" +
             num(uint32_t{static_cast<uint32_t>(st.subscriptionFilters[k] & ~kStatusFilterReject)}) + "}";
    }
    out += "]}";
  }
  out += "],\"streams\":[";
  for (uint32_t i = 0; i < st.streamCount; ++i) {
    const StatusStream& s = st.streams[i];
    const StreamKey k{s.card, s.port, s.kind};
    // Null for a kind the table doesn't know. "records" is then false, as it is for a known kind
    // with record size 0; parsePageCommand refuses a view of a stream on the same test.
    const StreamKindInfo* info = streamKindInfo(s.kind);
    if (i) out += ',';
    out += "{" + keyJson(k) + ",\"subscribers\":" + num(s.subscriberCount) + ",\"started\":" + num(s.startedCount) +
           ",\"startedByOthers\":" + num(books.startedByOthers(k)) + ",\"records\":" +
           ((info && info->recordSize) ? "true" : "false") + ",\"delivered\":" + num(st.streamRecords[i]) +
           ",\"pids\":[";
    bool first = true;
    std::set<uint32_t> pids;
    for (uint32_t j = 0; j < st.subscriptionCount; ++j) {
      const StatusSubscription& sub = st.subscriptions[j];
      // The insert must stay the last test. It runs only for subscriptions to this stream, and its
      // result drops a pid already listed. Were it first, a pid whose earlier subscription is to
      // another stream would count as seen and be missing here.
      if (sub.card != s.card || sub.port != s.port || sub.kind != s.kind || !pids.insert(sub.clientPid).second)
        continue;
      if (!first) out += ',';
      first = false;
      out += num(sub.clientPid);
    }
    out += "],\"read\":";
    // "read" is null when reads has no entry for the stream, which keeps "not counted" apart from
    // a count of 0. Each match appends a number, so reads must hold at most one entry per key.
    bool known = false;
    for (const ReadCount& r : reads)
      if (r.key == k) {
        out += num(r.records);
        known = true;
      }
    if (!known) out += "null";
    out += '}';
  }
  return out + "]}";
}

namespace {

// The names go into the JSON unescaped, so they must stay free of quotes, backslashes and control
// characters. Without a default label, a compiler can warn when a new SeriesGroup value has no
// case.
const char* groupName(SeriesGroup g) {
  switch (g) {
    case SeriesGroup::StreamRate: return "rate";
    case SeriesGroup::StreamLost: return "lost";
    case SeriesGroup::ClientLost: return "clientLost";
    case SeriesGroup::StreamRecords: return "records";
    case SeriesGroup::ClientRecords: return "clientRecords";
  }
  return "";
}

}  // namespace

// Here "v" is an array with all values of a series, while sampleJson sends a single number under
// the same name. Both send id, group and label, so a series first seen in a sample is already
// fully described.
std::string historyJson(const History& h) {
  std::string out = "{\"type\":\"history\",\"t\":" + num(h.newestSecond()) + ",\"seconds\":" +
                    num(int64_t{kHistorySeconds}) + ",\"series\":[";
  bool first = true;
  for (const Series& s : h.series()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + jsonString(s.id) + ",\"group\":\"" + groupName(s.group) + "\",\"label\":" +
           jsonString(s.label) + ",\"v\":[";
    for (size_t i = 0; i < s.values.size(); ++i) {
      if (i) out += ',';
      out += jsonNumber(s.values[i]);
    }
    out += "]}";
  }
  return out + "]}";
}

std::string sampleJson(const History& h) {
  std::string out = "{\"type\":\"sample\",\"t\":" + num(h.newestSecond()) + ",\"series\":[";
  bool first = true;
  // Pairs of a pointer to a series and its newest value; the pointers are used only within this
  // call, while h is unchanged.
  for (const auto& [s, v] : h.newest()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + jsonString(s->id) + ",\"group\":\"" + groupName(s->group) + "\",\"label\":" +
           jsonString(s->label) + ",\"v\":" + jsonNumber(v) + "}";
  }
  return out + "]}";
}

std::string rowsJson(const LiveStream& s) {
  std::string out = "{\"type\":\"rows\"," + keyJson(s.key) + ",\"reading\":" + (s.reading ? "true" : "false") +
                    ",\"problem\":" + jsonString(s.problem) + ",\"records\":" + num(s.records) +
                    ",\"ownLost\":" + num(s.ownLost) + ",\"rows\":[";
  static const char kHex[] = "0123456789abcdef";
  bool first = true;
  for (const LiveRow& r : s.rows) {
    if (!first) out += ',';
    first = false;
    const std::vector<uint8_t>& b = r.bytes;
    // Reads a 32 bit field in the host's byte order, or gives -1 when the kept bytes end before
    // it. The wider signed result keeps -1 apart from every uint32_t value. With 12 bytes, offset
    // 8 can be read and offset 9 gives -1. memcpy is used because the offset needn't be aligned.
    auto u32at = [&](uint32_t at) -> int64_t {
      if (at + 4 > b.size()) return -1;
      uint32_t v;
      std::memcpy(&v, b.data() + at, 4);
      return v;
    };
    uint64_t time = 0;
    // A flag of its own is needed, since every uint64_t is a possible time and none could stand
    // for "absent".
    const bool haveTime = sim::kRecTimeAt + 8 <= b.size();
    if (haveTime) std::memcpy(&time, b.data() + sim::kRecTimeAt, 8);
    // The offset comes with the row instead of being a constant like those of seq and time.
    const int64_t presence = u32at(r.presenceAt);
    // Fields beyond the kept bytes become null. The overflow test checks presence >= 0 first,
    // because -1 has all bits set and would otherwise look like a set OVERFLOW_MARK.
    out += "{\"i\":" + num(r.index) + ",\"seq\":" + (u32at(sim::kRecSeqAt) < 0 ? "null" : num(u32at(sim::kRecSeqAt))) +
           ",\"time\":" + (haveTime ? num(time) : "null") + ",\"presence\":" +
           (presence < 0 ? "null" : num(presence)) + ",\"overflow\":" +
           (presence >= 0 && (presence & OVERFLOW_MARK) ? "true" : "false") + ",\"size\":" + num(r.size) +
           ",\"hex\":\"";
    // Only the payload is dumped, high digit first, so byte 0x3A gives "3a". A row that ends at or
    // before kRecPayloadAt gives an empty string.
    for (uint32_t i = sim::kRecPayloadAt; i < b.size(); ++i) {
      out += kHex[b[i] >> 4];
      out += kHex[b[i] & 15];
    }
    out += "\",\"more\":";
    // bytes may hold just the start of the record: size 100 with 64 bytes kept gives true, telling
    // the page that the hex is cut short.
    out += r.size > b.size() ? "true" : "false";
    out += '}';
  }
  return out + "]}";
}

// Only a null problem means ok; an empty text would still count as a refusal. A null key leaves
// card, port, kind and id out, for an answer that concerns no particular stream.
std::string viewJson(const StreamKey* key, const char* problem) {
  std::string out = "{\"type\":\"view\",";
  if (key) out += keyJson(*key) + ",";
  out += "\"ok\":";
  out += problem ? "false" : "true";
  if (problem) out += ",\"problem\":" + jsonString(problem);
  return out + "}";
}

}  // namespace qiv::web
