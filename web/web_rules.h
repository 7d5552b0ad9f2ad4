// The checks qivweb makes on everything that comes from outside: the listen
// address and the start-up rule, the Host and Origin of a request, its path,
// and the commands of the page's protocol. Pure functions over text; they
// never look at the network. Invariants: a listen address is numeric (no
// name is looked up), "localhost" aside; a non-loopback address starts only
// with TLS and an auth file; a page command is accepted only when every field
// is a decimal number within its range and nothing else is on the line.
#pragma once

#include <cstdint>
#include <string>

#include "web/books.h"

namespace qiv::web {

struct ListenAddress {
  std::string host;  // numeric: "127.0.0.1", "::1", "0.0.0.0", ...
  uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;
};

// "ADDR:PORT", "[V6ADDR]:PORT" or "localhost:PORT" (taken as 127.0.0.1).
// False with *why for anything else.
bool parseListen(const std::string& text, ListenAddress* out, std::string* why);

// May qivweb start on this address with these settings? Anything but the
// loopback needs TLS and an auth file. "" when it may, else why not.
std::string startRefusal(const ListenAddress& a, bool tls, bool auth);

// A Host header that names this program without an auth file to stop a
// rebinding attack: a loopback address or "localhost", with or without a
// port. (With an auth file any Host is served: the credentials decide.)
bool loopbackHost(const std::string& host);

// The Origin a page served by this program has: "http(s)://" + its Host.
// A WebSocket handshake, and any request that carries an Origin, must carry
// exactly that one.
bool sameOrigin(const std::string& origin, const std::string& host, bool tls);

// The static files of the page, by request path; nullptr for any other path.
struct StaticFile {
  const char* path;      // as requested: "/", "/app.js"
  const char* file;      // in the assets folder
  const char* mimeType;
};
const StaticFile* staticFile(const std::string& target);
const StaticFile* staticFiles(int* count);

// A command of the page (one WebSocket text message):
//   "view CARD PORT KIND"   show the newest records of that stream
//   "view off"              stop showing any
constexpr size_t kMaxPageCommand = 64;
struct PageCommand {
  bool viewOff = false;
  StreamKey key;
};
// False with *why for anything else: other words, numbers out of range
// (card 0 to 15, port 0 to 65535, a kind with records), signs, blanks
// doubled, longer than kMaxPageCommand.
bool parsePageCommand(const std::string& text, PageCommand* out, std::string* why);

// May the live view read the stream for a page? Only a stream the server
// lists and that a client other than qivweb has started: qivweb reads what
// flows and never makes a device start. "" when it may, else why not.
std::string viewRefusal(const Books& books, const StreamKey& key);

}  // namespace qiv::web
