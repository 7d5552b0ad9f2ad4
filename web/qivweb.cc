// qivweb: a web page and Prometheus metrics for the server, beside it.
//   qivweb [--listen ADDR:PORT] [--tls CERT KEY] [--auth FILE] [--assets DIR]
//   qivweb --add-user NAME --auth FILE     asks for a password, stores its salted hash
//   qivweb --add-token NAME --auth FILE    makes a bearer token, shows it once, stores its hash
// A client of the server like qivctl: it reads the status block and, for the
// page's live view, reads streams on a session of its own. Listens on
// 127.0.0.1:9471 by default; any other than a loopback address needs TLS and
// an auth file. Exit codes: 0 after a clean stop (SIGINT, SIGTERM) or a done
// --add-*, 1 when it cannot start or the file can't be written, 2 for bad
// arguments.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "port/port.h"
#include "web/auth.h"
#include "web/http_server.h"
#include "web/web_rules.h"

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:9471";

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivweb [--listen ADDR:PORT] [--tls CERT KEY] [--auth FILE] [--assets DIR]\n"
               "       qivweb --add-user NAME --auth FILE\n"
               "       qivweb --add-token NAME --auth FILE\n"
               "Serves the server's books as a live page and /metrics, by default on %s.\n"
               "Any address but the loopback needs --tls and --auth.\n",
               kDefaultListen);
}

int bad(const std::string& what) {
  std::fprintf(stderr, "qivweb: %s\n", what.c_str());
  usage(stderr);
  return 2;
}

// A password from the terminal, without echo, typed twice; or one line
// from standard input when it is not a terminal.
bool readPassword(std::string* out, std::string* why) {
  if (!isatty(STDIN_FILENO)) {
    if (!std::getline(std::cin, *out)) {
      *why = "no password on standard input";
      return false;
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
  }
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::string again;
  std::fprintf(stderr, "password: ");
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool ok = static_cast<bool>(std::getline(std::cin, *out));
  std::fprintf(stderr, "\nagain: ");
  ok = ok && static_cast<bool>(std::getline(std::cin, again));
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fprintf(stderr, "\n");
  if (!ok || *out != again) {
    *why = "the two passwords differ";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qiv::web::ServerOptions o;
  o.version = PROJECT_VERSION;
  std::string listen = kDefaultListen, addUser, addToken;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("qivweb %s\n", PROJECT_VERSION);
      return 0;
    } else if (a == "--listen") {
      const char* v = next("ADDR:PORT");
      if (!v) return bad("--listen needs ADDR:PORT");
      listen = v;
    } else if (a == "--tls") {
      if (i + 2 >= argc) return bad("--tls needs CERT and KEY");
      o.tls = true;
      o.certFile = argv[++i];
      o.keyFile = argv[++i];
    } else if (a == "--auth") {
      const char* v = next("FILE");
      if (!v || !*v) return bad("--auth needs FILE");
      o.authFile = v;
    } else if (a == "--assets") {
      const char* v = next("DIR");
      if (!v || !*v) return bad("--assets needs DIR");
      o.assetsDir = v;
      if (o.assetsDir.back() != '/') o.assetsDir += '/';
    } else if (a == "--add-user") {
      const char* v = next("NAME");
      if (!v) return bad("--add-user needs NAME");
      addUser = v;
    } else if (a == "--add-token") {
      const char* v = next("NAME");
      if (!v) return bad("--add-token needs NAME");
      addToken = v;
    } else {
      return bad("unknown argument " + a);
    }
  }
  std::string why;
  if (!addUser.empty() || !addToken.empty()) {
    if (o.authFile.empty()) return bad("--add-user and --add-token need --auth FILE");
    if (!addUser.empty() && !addToken.empty()) return bad("one of --add-user and --add-token at a time");
    if (!addUser.empty()) {
      if (!qiv::web::validAuthName(addUser)) return bad("a user name is 1 to 32 of A-Z a-z 0-9 . _ -");
      std::string password;
      const bool ok = readPassword(&password, &why) && qiv::web::addUser(o.authFile, addUser, password, &why);
      std::fill(password.begin(), password.end(), '\0');
      if (!ok) {
        std::fprintf(stderr, "qivweb: %s\n", why.c_str());
        return 1;
      }
      std::fprintf(stderr, "qivweb: user %s stored in %s\n", addUser.c_str(), o.authFile.c_str());
      return 0;
    }
    if (!qiv::web::validAuthName(addToken)) return bad("a token name is 1 to 32 of A-Z a-z 0-9 . _ -");
    std::string token;
    if (!qiv::web::addToken(o.authFile, addToken, &token, &why)) {
      std::fprintf(stderr, "qivweb: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "qivweb: token %s stored in %s (only its hash); it is shown this once:\n", addToken.c_str(),
                 o.authFile.c_str());
    std::printf("%s\n", token.c_str());
    return 0;
  }
  if (!qiv::web::parseListen(listen, &o.listen, &why)) return bad("--listen " + listen + ": " + why);
  const std::string refusal = qiv::web::startRefusal(o.listen, o.tls, !o.authFile.empty());
  if (!refusal.empty()) {
    std::fprintf(stderr, "qivweb: %s\n", refusal.c_str());
    return 1;
  }
  if (o.assetsDir.empty()) {
    // Installed: <prefix>/share/qivserver/web beside <prefix>/bin; in the build tree: bin/web.
    char dir[4096];
    qiv::port::executableDir(dir, sizeof dir);
    o.assetsDir = std::string(dir) + "../share/qivserver/web/";
    if (access((o.assetsDir + "index.html").c_str(), R_OK) != 0) o.assetsDir = std::string(dir) + "web/";
  }
  return qiv::web::runServer(o);
}
