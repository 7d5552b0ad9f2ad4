// qivweb's HTTP and WebSocket server (Boost.Beast over Boost.Asio, TLS by
// OpenSSL): the page's files, /metrics and the page's WebSocket /ws, on one
// thread. Everything that comes in passes the checks of web_rules.h and,
// with an auth file, auth.h before anything is served; everything else gets
// a status and an empty body. The server's books are read through the
// status block only; the live view is a client session of its own
// (live_view.h).
// Limits: at most kMaxConnections connections at once (more are closed at
// once), kMaxPages of them pages; a request's header at most kMaxHeader
// bytes and no body; a page's message at most kMaxPageCommand bytes; a page
// that does not take its messages (more than kMaxQueued waiting) is closed;
// an idle connection is closed after kIdleSeconds.
#pragma once

#include <string>

#include "web/web_rules.h"

namespace qiv::web {

constexpr int kMaxConnections = 128;
constexpr int kMaxPages = 32;
constexpr size_t kMaxHeader = 8 * 1024;
constexpr size_t kMaxQueued = 64;
constexpr int kIdleSeconds = 30;
constexpr int kTickMs = 250;  // the books are read and the pages updated this often

struct ServerOptions {
  ListenAddress listen;
  bool tls = false;
  std::string certFile, keyFile;
  std::string authFile;  // "" for none
  std::string assetsDir;  // with a trailing '/'
  const char* version = "";
};

// Runs until SIGINT or SIGTERM; the process's exit code (0 after a clean
// stop, 1 when it cannot start, with the reason on stderr).
int runServer(const ServerOptions& options);

}  // namespace qiv::web
