// qivbridge: serves this machine's cards to other machines over DDS.
//   qivbridge [--domain N] [--host NAME] (--security DIR | --insecure) [--cards LIST]
// Ends cleanly on SIGINT or SIGTERM, releasing everything it held in the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "bridge/platform.h"

namespace {

// The caller picks the stream: requested help goes to stdout with exit code 0, misuse to stderr
// with 2.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivbridge [--domain N] [--host NAME] (--security DIR | --insecure) [--cards LIST]\n"
               "  --domain N      the DDS domain id (0 to 230; default 0)\n"
               "  --host NAME     the name to publish this machine's cards under (default: the host name)\n"
               "  --security DIR  DDS Security with the files of DIR: ca.pem, identity.pem, identity_key.pem,\n"
               "                  governance.p7s, permissions.p7s (scripts/make-test-pki.sh makes a set)\n"
               "  --insecure      serve an unsecured domain: anyone on it may read and send requests\n"
               "  --cards LIST    the cards the bridge may serve, e.g. 0,2-3 (default: all)\n");
}

// "0,2-3" into a mask of cards 0 to 15; false for anything else.
bool parseCards(const char* s, uint16_t* mask) {
  *mask = 0;
  const char* p = s;
  // Each pass takes one number or range and the comma after it. For "0,2-3" the first pass sets
  // bit 0 and the second bits 2 and 3, so the mask ends as 0x000D.
  while (*p != '\0') {
    char* end = nullptr;
    long a = std::strtol(p, &end, 10);
    // end == p means strtol found no number. The bounds are checked before the shift below, which
    // keeps every bit inside the 16-bit mask.
    if (end == p || a < 0 || a > 15) return false;
    long b = a;
    p = end;
    if (*p == '-') {
      b = std::strtol(p + 1, &end, 10);
      // b < a refuses a reversed range such as 3-2, which would otherwise set no bit and pass
      // unnoticed.
      if (end == p + 1 || b < a || b > 15) return false;
      p = end;
    }
    for (long c = a; c <= b; ++c) *mask |= static_cast<uint16_t>(1u << c);
    if (*p == ',') ++p;
    else if (*p != '\0') return false;
  }
  // An empty list selects no card and is refused.
  return *mask != 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stderr, nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qiv::bridge::BridgeOptions opt;
  opt.host = qiv::bridge::machineName();
  bool secure = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool more = i + 1 < argc;
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      usage(stdout);
      return 0;
    } else if (!std::strcmp(a, "--version")) {
      std::printf("qivbridge %s\n", PROJECT_VERSION);
      return 0;
    } else if (!std::strcmp(a, "--domain") && more) {
      char* end = nullptr;
      long d = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || d < 0 || d > 230) {
        std::fprintf(stderr, "qivbridge: bad --domain %s (0 to 230)\n", argv[i]);
        return 2;
      }
      opt.link.domain = static_cast<int>(d);
    } else if (!std::strcmp(a, "--host") && more) {
      opt.host = argv[++i];
    } else if (!std::strcmp(a, "--security") && more) {
      opt.link.securityDir = argv[++i];
      secure = true;
    } else if (!std::strcmp(a, "--insecure")) {
      opt.link.insecure = true;
    } else if (!std::strcmp(a, "--cards") && more) {
      if (!parseCards(argv[++i], &opt.cardMask)) {
        std::fprintf(stderr, "qivbridge: bad --cards %s (e.g. 0,2-3; cards 0 to 15)\n", argv[i]);
        return 2;
      }
    } else {
      usage(stderr);
      return 2;
    }
  }
  // An unsecured domain is served only when asked for, and never by mistake.
  if (secure == opt.link.insecure) {
    std::fprintf(stderr, "qivbridge: give either --security DIR or --insecure\n");
    usage(stderr);
    return 2;
  }
  qiv::bridge::catchStopSignals();
  // The DDS library's own lines go to the log too, repeated ones (a
  // stranger's failed handshakes) at most once per 10 s each, with a count.
  qiv::bridge::routeLibraryLog("qivbridge: dds: ", false);
  qiv::bridge::Bridge bridge(opt);
  std::string why;
  if (!bridge.start(&why)) {
    std::fprintf(stderr, "qivbridge: %s\n", why.c_str());
    return 1;
  }
  if (opt.link.insecure)
    std::fprintf(stderr,
                 "qivbridge: WARNING: --insecure: DDS Security is off; anyone on domain %d may read this host's "
                 "streams and send requests to its cards\n",
                 opt.link.domain);
  std::printf("qivbridge %s ready: host %s, domain %d, %s\n", PROJECT_VERSION, opt.host.c_str(), opt.link.domain,
              opt.link.insecure ? "UNSECURED" : ("DDS Security with " + opt.link.securityDir).c_str());
  bridge.run();
  std::printf("qivbridge stopped\n");
  return 0;
}
