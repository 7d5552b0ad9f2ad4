// qivextcap's remote interfaces through qivctl-remote (remote_hosts.h).
#include "tools/remote_hosts.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_values.h"
#include "port/port.h"

#ifndef QIV_BIN_FROM_EXTCAP
// The value is put between the executable's folder and the program name with nothing added, so a
// non-empty one has to end with a slash. Left empty, both candidates in remoteProgram() are the
// same path.
#define QIV_BIN_FROM_EXTCAP ""
#endif

namespace qiv::ctl {

namespace {

// Applied both to the hosts a listing prints and to the host cut out of an interface name, so the
// two directions accept the same names.
bool validHost(const std::string& h) {
  if (h.empty() || h.size() > 63) return false;
  if (!((h[0] >= 'a' && h[0] <= 'z') || (h[0] >= 'A' && h[0] <= 'Z') || (h[0] >= '0' && h[0] <= '9'))) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string settingsPath() {
  // A variable that is set but empty still wins: the path is then empty, and loadRemoteSettings()
  // returns true with nothing configured.
  if (const char* p = std::getenv("QIV_EXTCAP_REMOTE")) return p;
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried instead.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/')
    return std::string(x) + "/qivserver/extcap-remote";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::string(home) + "/.config/qivserver/extcap-remote";
  return "";
}

// The value of "key":<number> in a JSON line; false when missing.
bool jsonNumber(const std::string& line, const char* key, size_t from, unsigned long* out) {
  // Quotes and colon are part of the search text, so "port" can't match inside a longer key; a
  // space after the colon would count as missing.
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k, from);
  if (at == std::string::npos) return false;
  char* end = nullptr;
  *out = std::strtoul(line.c_str() + at + k.size(), &end, 10);
  // strtoul leaves end where it began when it finds no digits, so "port":null is reported as
  // missing.
  return end != line.c_str() + at + k.size();
}

// The value of "key":"<text without escapes>".
bool jsonText(const std::string& line, const char* key, std::string* out) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = line.find(k);
  if (at == std::string::npos) return false;
  const size_t end = line.find('"', at + k.size());
  if (end == std::string::npos) return false;
  *out = line.substr(at + k.size(), end - at - k.size());
  return true;
}

#ifndef _WIN32
// qivctl-remote beside this program, or in the programs' folder of an
// installation, seen from the extcap folder.
std::string remoteProgram() {
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  for (const std::string& p : {std::string(dir) + "qivctl-remote", std::string(dir) + QIV_BIN_FROM_EXTCAP + "qivctl-remote"})
    if (access(p.c_str(), X_OK) == 0) return p;
  return "";
}

// The pointers lead into the strings of args, which must stay alive and unchanged until execv has
// run. The null at the end is how execv finds the end of the list.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}
#endif

}  // namespace

bool loadRemoteSettings(RemoteSettings* s, std::string* why) {
  *s = RemoteSettings{};
  const std::string path = settingsPath();
  if (path.empty()) return true;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    // No file is no error: the caller gets true with configured false, and *why still names the
    // path that was tried.
    if (errno == ENOENT) {
      *why = "no settings file " + path;
      return true;
    }
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  bool security = false, insecure = false;
  char line[4096];
  int number = 0;
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, f) != nullptr) {
    ++number;
    std::string l = line;
    if (const size_t hash = l.find('#'); hash != std::string::npos) l.erase(hash);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    size_t start = l.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    l = l.substr(start);
    const size_t space = l.find_first_of(" \t");
    const std::string key = l.substr(0, space);
    // Only the first run of blanks separates key and value, so a folder name with spaces stays one
    // argument. Trailing blanks are already gone, so something other than a blank always follows
    // the separator.
    std::string value = space == std::string::npos ? "" : l.substr(l.find_first_not_of(" \t", space));
    unsigned long v;
    const std::string where = path + ": line " + std::to_string(number) + ": ";
    // The range check is part of the condition: "domain 231" matches no branch and ends as a bad
    // setting in the last else.
    if (key == "domain" && cli::parseUnsigned(value.c_str(), 10, 230, &v)) {
      s->link.insert(s->link.end(), {"--domain", std::to_string(v)});
    } else if (key == "wait" && cli::parseUnsigned(value.c_str(), 10, 600000, &v)) {
      s->link.insert(s->link.end(), {"--wait", std::to_string(v)});
    } else if (key == "security" && !value.empty()) {
      s->link.insert(s->link.end(), {"--security", value});
      security = true;
    } else if (key == "insecure" && value.empty()) {
      s->link.push_back("--insecure");
      insecure = true;
    } else {
      *why = where + "bad setting '" + l + "'";
      ok = false;
    }
  }
  std::fclose(f);
  if (!ok) return false;
  // Equal flags mean neither or both were given, so an empty settings file is an error, unlike a
  // missing one.
  if (security == insecure) {
    *why = path + ": name either security DIR or insecure";
    return false;
  }
  // Set last, so every failure leaves configured false even though link may already hold
  // arguments.
  s->configured = true;
  return true;
}

std::string remoteInterfaceName(const RemoteStream& r) {
  return "qivremote-" + r.host + "-" + std::to_string(r.card) + "-" + std::to_string(r.port) + "-" +
         std::to_string(r.kind);
}

bool parseRemoteInterfaceName(const std::string& name, RemoteStream* r) {
  const std::string prefix = "qivremote-";
  if (name.rfind(prefix, 0) != 0) return false;
  std::string rest = name.substr(prefix.size());
  unsigned long v[3];
  // The numbers are taken from the right because a host may contain dashes itself:
  // "qivremote-lab-pc-2-0-5" gives kind 5, port 0, card 2, and leaves "lab-pc".
  for (int i = 2; i >= 0; --i) {
    const size_t dash = rest.find_last_of('-');
    if (dash == std::string::npos) return false;
    if (!cli::parseUnsigned(rest.c_str() + dash + 1, 10, i == 2 ? 0xFFFFFFFFul : 0xFFFFul, &v[i])) return false;
    rest.erase(dash);
  }
  if (!validHost(rest) || v[0] > 15) return false;
  r->host = rest;
  r->card = static_cast<uint16_t>(v[0]);
  r->port = static_cast<uint16_t>(v[1]);
  r->kind = static_cast<uint32_t>(v[2]);
  // Rebuilding the name lets only one spelling through: card "01" would come back as "1" and
  // differ. *r is already filled in when this returns false.
  return remoteInterfaceName(*r) == name;  // no leading zeros or signs
}

bool listRemoteStreams(const RemoteSettings& s, std::vector<RemoteStream>* out, std::string* why) {
#ifdef _WIN32
  (void)s;
  (void)out;
  *why = "remote hosts need the DDS bridge (Linux only)";
  return false;
#else
  const std::string prog = remoteProgram();
  if (prog.empty()) {
    *why = "qivctl-remote not found (a build with the DDS bridge has it)";
    return false;
  }
  std::vector<std::string> args = {prog, "--json"};
  args.insert(args.end(), s.link.begin(), s.link.end());
  args.push_back("cards");
  int fds[2];
  if (pipe(fds) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Built before the fork, so the child has only system calls left to make.
  std::vector<char*> argv = argvOf(args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit would
    // flush a second time.
    _exit(127);
  }
  // The parent's copy of the write end must go before reading, or fgets would never see the end of
  // the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  FILE* in = fdopen(fds[0], "r");
  std::string line;
  char chunk[4096];
  while (in != nullptr && std::fgets(chunk, sizeof chunk, in) != nullptr) {
    line += chunk;
    // A line longer than chunk arrives in pieces and is parsed only once its newline is there.
    if (line.empty() || line.back() != '\n') continue;
    std::string host;
    unsigned long card = 0, model = 0;
    const size_t streams = line.find("\"streams\":[");
    if (jsonText(line, "host", &host) && validHost(host) && jsonNumber(line, "card", 0, &card) && card <= 15 &&
        jsonNumber(line, "model", 0, &model) && streams != std::string::npos) {
      // The search restarts one character past the last match, so each stream object is visited
      // once.
      for (size_t at = streams; (at = line.find("{\"port\":", at)) != std::string::npos; ++at) {
        unsigned long port = 0, kind = 0;
        // A malformed entry ends this line only; streams already added from it stay.
        if (!jsonNumber(line, "port", at, &port) || !jsonNumber(line, "kind", at, &kind) || port > 0xFFFF) break;
        if (kind == 17) continue;  // the card's event stream: no records
        out->push_back({host, static_cast<uint16_t>(card), static_cast<uint16_t>(port), static_cast<uint32_t>(kind),
                        static_cast<uint32_t>(model)});
      }
    }
    line.clear();
  }
  // fclose also closes fds[0], so the descriptor is closed by hand only when fdopen failed.
  if (in != nullptr) std::fclose(in);
  else close(fds[0]);
  int status = 0;
  // Reaps the child, trying again when a signal interrupts the wait. Its exit status isn't used:
  // success is judged by the streams found.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (out->empty()) *why = "no bridge listed a stream";
  // Streams are appended and out is never cleared, so it must come in empty for this result to
  // mean anything.
  return !out->empty();
#endif
}

bool runRemoteCapture(const RemoteSettings& s, const RemoteStream& r, const std::string& fifo, std::string* why) {
#ifdef _WIN32
  (void)s;
  (void)r;
  (void)fifo;
  *why = "remote hosts need the DDS bridge (Linux only)";
  return false;
#else
  const std::string prog = remoteProgram();
  if (prog.empty()) {
    *why = "qivctl-remote not found (a build with the DDS bridge has it)";
    return false;
  }
  std::vector<std::string> args = {prog};
  args.insert(args.end(), s.link.begin(), s.link.end());
  // The host isn't checked here; it has to have passed parseRemoteInterfaceName() or the listing.
  args.insert(args.end(), {"dump", r.host, std::to_string(r.card), std::to_string(r.port), std::to_string(r.kind),
                           "--pcapng", fifo});
  std::vector<char*> argv = argvOf(args);
  // On success execv doesn't return, so what follows is the failure path.
  execv(argv[0], argv.data());
  *why = "cannot run " + prog + ": " + std::strerror(errno);
  return false;
#endif
}

}  // namespace qiv::ctl
