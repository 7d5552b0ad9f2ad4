// The checks on qivweb's input (web_rules.h states the rules).
#include "web/web_rules.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/streams/stream_kinds.h"

namespace qiv::web {

namespace {

// A decimal number of at most `maxDigits` digits, nothing else, at most max.
bool decimal(const std::string& s, uint64_t max, uint64_t* out) {
  // Ten digits give at most 9999999999, so v can't overflow 64 bits before the range test. Leading
  // zeros pass within that length: "0080" is 80.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // *out is written only on success, so callers may leave their variable uninitialised as long as
  // they test the result first.
  if (v > max) return false;
  *out = v;
  return true;
}

// Splits at every single space and keeps empty words, which is how parsePageCommand notices stray
// blanks: "view  off" gives "view", "" and "off", three words where two are wanted.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  // i may equal the size, so that a trailing space yields a last empty word: "view off " has three
  // words. After the last word i is size + 1 and the loop ends.
  while (i <= s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Splits host from port, checks the port, then lets inet_pton judge the host. *out is assigned
// only at the end, so a refusal leaves the caller's address unchanged.
bool parseListen(const std::string& text, ListenAddress* out, std::string* why) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The length test must come before text[close + 1]. For "[::1]:9471" close is 4, the host is
    // the 3 characters from 1 and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "want [ADDRESS]:PORT for an IPv6 address";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // First and last colon must be the same one. An unbracketed "::1:9471" is refused, since it
    // can't be told where the address ends. An empty host gets past here but fails in inet_pton.
    if (colon == std::string::npos || text.find(':') != colon) {
      *why = "want ADDRESS:PORT (an IPv6 address in brackets)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint64_t p = 0;
  if (!decimal(port, 65535, &p)) {
    *why = "the port must be a number from 0 to 65535";
    return false;
  }
  // Replaced before the conversion, so the stored host is numeric.
  if (host == "localhost") host = "127.0.0.1";
  ListenAddress a;
  a.port = static_cast<uint16_t>(p);
  // Sized for IPv6; an IPv4 address fills only the first 4 bytes.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    a.loopback = buf[0] == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    a.ipv6 = true;
    a.loopback = std::memcmp(buf, kLoop, 16) == 0 || (std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127);
  } else {
    *why = "the address must be a numeric IPv4 or IPv6 address, or localhost (no name is looked up)";
    return false;
  }
  a.host = host;
  *out = a;
  return true;
}

std::string startRefusal(const ListenAddress& a, bool tls, bool auth) {
  if (a.loopback) return "";
  if (tls && auth) return "";
  // At least one of the two is missing at this point, so the last branch can only mean the auth
  // file.
  std::string missing = !tls && !auth ? "TLS (--tls CERT KEY) and an auth file (--auth FILE)"
                        : !tls        ? "TLS (--tls CERT KEY)"
                                      : "an auth file (--auth FILE)";
  return "refusing to listen on " + a.host + ", which is not the loopback, without " + missing +
         ": the page and the metrics would be open to the network unencrypted or to anyone";
}

bool loopbackHost(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = h.substr(close + 1);
    uint64_t p;
    if (!rest.empty() && (rest[0] != ':' || !decimal(rest.substr(1), 65535, &p))) return false;
    // Compared as text, so only the short spelling "::1" passes, with nothing or a valid ":PORT"
    // after the bracket.
    return h.substr(1, close - 1) == "::1";
  }
  const size_t colon = h.find(':');
  if (colon != std::string::npos) {
    uint64_t p;
    // A bare "::1" fails here: its first colon is at 0 and ":1" is no number. "localhost:" fails
    // too, for its empty port.
    if (!decimal(h.substr(colon + 1), 65535, &p)) return false;
    h = h.substr(0, colon);
  }
  if (h == "localhost") return true;
  unsigned char buf[4];
  // inet_pton accepts only a complete dotted address, so a name that merely begins with "127." is
  // refused, which a prefix test would let through.
  return inet_pton(AF_INET, h.c_str(), buf) == 1 && buf[0] == 127;
}

bool sameOrigin(const std::string& origin, const std::string& host, bool tls) {
  if (host.empty() || host.size() > 255) return false;
  // These characters can't stand in a host and port, and some would end that part of a URL or
  // change its meaning. Refusing them keeps the comparison below one of plain origins.
  for (char c : host)
    if (c <= ' ' || c == '/' || c == '@' || c == '\\' || c == 0x7F) return false;
  return origin == std::string(tls ? "https://" : "http://") + host;
}

namespace {

// Requests are compared with these paths as a whole and never turned into a file name, so "/../x"
// finds nothing. A new asset needs a row here to be served.
constexpr StaticFile kStatic[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/plot.js", "plot.js", "text/javascript; charset=utf-8"},
    {"/texts.js", "texts.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

}  // namespace

const StaticFile* staticFile(const std::string& target) {
  for (const StaticFile& f : kStatic)
    if (target == f.path) return &f;
  return nullptr;
}

// The table is static: the pointer stays valid and the caller must not free it.
const StaticFile* staticFiles(int* count) {
  *count = static_cast<int>(sizeof kStatic / sizeof kStatic[0]);
  return kStatic;
}

bool parsePageCommand(const std::string& text, PageCommand* out, std::string* why) {
  if (text.size() > kMaxPageCommand) {
    *why = "command too long";
    return false;
  }
  const std::vector<std::string> w = words(text);
  if (w.size() == 2 && w[0] == "view" && w[1] == "off") {
    *out = PageCommand{};
    out->viewOff = true;
    return true;
  }
  if (w.size() != 4 || w[0] != "view") {
    *why = "unknown command (want \"view CARD PORT KIND\" or \"view off\")";
    return false;
  }
  // Left unset on purpose; each is read only after its decimal call succeeded.
  uint64_t card, port, kind;
  if (!decimal(w[1], kCardCount - 1, &card)) {
    *why = "card must be a number from 0 to 15";
    return false;
  }
  if (!decimal(w[2], 0xFFFF, &port)) {
    *why = "port must be a number from 0 to 65535";
    return false;
  }
  // A kind that isn't a number and one the table doesn't know both end as null and share one
  // message. The conditional keeps an unset kind from being looked up.
  const StreamKindInfo* info = decimal(w[3], 0xFFFF, &kind) ? streamKindInfo(static_cast<uint32_t>(kind)) : nullptr;
  if (info == nullptr || info->recordSize == 0) {
    *why = "kind must be a stream kind with records";
    return false;
  }
  out->viewOff = false;
  out->key = StreamKey{static_cast<uint16_t>(card), static_cast<uint16_t>(port), static_cast<uint32_t>(kind)};
  return true;
}

// The tests go from general to particular, so the page is told the first reason that holds; an
// absent stream isn't reported as one nobody started.
std::string viewRefusal(const Books& books, const StreamKey& key) {
  if (!books.have) return "no server is running";
  if (!books.hasStream(key)) return "the server has no such stream (no client holds its card open)";
  if (books.startedByOthers(key) == 0) return "no client has started this stream; the live view reads only what flows";
  return "";
}

}  // namespace qiv::web
