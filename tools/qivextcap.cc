// qivextcap: the server's streams as live capture interfaces of Wireshark
// (its extcap interface). Wireshark runs it from its extcap folder:
//   qivextcap --extcap-interfaces [--extcap-version=V]   the interfaces: every (card, port, kind)
//                                                         the local server offers, and the remote
//                                                         hosts' with the bridge configured
//   qivextcap --extcap-interface IF --extcap-dlts        the link type: 147 (USER0)
//   qivextcap --extcap-interface IF --extcap-config      the options of a capture (--ring)
//   qivextcap --extcap-interface IF --extcap-capture-filter F   a capture filter's check
//   qivextcap --extcap-interface IF --capture --fifo PATH [--ring N]
//                                                         the capture: pcapng into PATH until
//                                                         SIGTERM or the fifo's reader goes
//   qivextcap --extcap-version | --help
// An interface is "qiv-<card>-<port>-<kind>" (the name its recording gives the
// stream, capture/pcapng_format.h), or "qivremote-<host>-<card>-<port>-<kind>"
// for a stream of a remote host. A local capture is this program's own
// session, read by the recorder (tools/recorder.h) as `qivctl dump --pcapng`
// reads; a remote one is `qivctl-remote ... dump HOST CARD PORT KIND --pcapng
// PATH`, run in this process's place.
//
// A capture is a client like any other: it changes no other client's
// records or lost counts. It prints nothing on standard output but the
// extcap answers, and nothing on standard error unless it fails (Wireshark
// shows that text to the user). Exit status: 0, 1 for a failure, 2 for bad
// usage.
#include <signal.h>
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

#include "capture/pcapng_format.h"
#include "cli/cli_values.h"
#include "client/qivclient.h"
#include "core/channel/card_models.h"
#include "core/channel/channel_names.h"
#include "core/channel/request_block.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"
#include "tools/ctl_common.h"
#include "tools/recorder.h"
#include "tools/remote_hosts.h"

namespace {

using qiv::ctl::fail;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// The extcap arguments: "--name value" or "--name=value".
struct Args {
  bool interfaces = false, dlts = false, config = false, capture = false, version = false, help = false;
  bool haveFilter = false;
  std::string interface, fifo, filter, ring;
  std::vector<std::string> unknown;
};

bool parseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool inlineValue = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto take = [&](std::string* out) {
      if (inlineValue) { *out = value; return true; }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--extcap-interfaces") a->interfaces = true;
    else if (arg == "--extcap-dlts") a->dlts = true;
    else if (arg == "--extcap-config") a->config = true;
    else if (arg == "--capture") a->capture = true;
    else if (arg == "--help" || arg == "-h") a->help = true;
    else if (arg == "--extcap-version") a->version = !inlineValue;  // with a value: Wireshark's own version
    else if (arg == "--extcap-interface") { if (!take(&a->interface)) return false; }
    else if (arg == "--fifo") { if (!take(&a->fifo)) return false; }
    else if (arg == "--extcap-capture-filter") { if (!take(&a->filter)) return false; a->haveFilter = true; }
    else if (arg == "--ring") { if (!take(&a->ring)) return false; }
    else if (arg == "--debug") {}
    else if (arg == "--debug-file" || arg == "--extcap-reload-option" || arg == "--extcap-control-in" ||
             arg == "--extcap-control-out") {
      std::string ignored;
      if (!take(&ignored)) return false;
    } else {
      a->unknown.push_back(argv[i]);
    }
  }
  return true;
}

// Texts inside {...} of an extcap line: no braces, no line ends.
std::string sentence(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '{' || c == '}' || c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Every (card, port, kind) of the local server's cards: the data streams
// each card's model registers. None when no server runs.
void listLocal() {
  uint32_t holder = 0;
  if (!qiv::port::runningMutexHeld(qiv::kServerRunningMutexName, &holder)) return;  // at once, without a login
  qiv::client::Session s;
  qiv::client::LoginOptions opt;
  opt.answerTimeoutMs = 1000;
  if (s.login(opt) != qiv::client::Status::Ok) return;
  qiv::RequestBlock b = s.block();
  for (uint16_t card = 0; card < qiv::kCardCount; ++card) {
    b.setU16(qiv::kOffCard, card);
    int32_t r = 0;
    if (s.request(qiv::kTypeCardManagement, qiv::kSubtypeDeviceInfo, &r) != qiv::client::Status::Ok) break;
    if (r != qiv::RES_OK) continue;
    const uint32_t model = b.u32(qiv::kOffModelCode);
    uint16_t ports[32];
    uint32_t kinds[32];
    const int n = qiv::modelStreamRegistrations(model, ports, kinds, 32);
    for (int i = 0; i < n; ++i) {
      const qiv::StreamKindInfo* k = qiv::streamKindInfo(kinds[i]);
      if (k == nullptr || k->recordSize == 0) continue;
      char name[qiv::pcapng::kInterfaceNameSize];
      qiv::pcapng::interfaceName(card, ports[i], kinds[i], name);
      std::printf("interface {value=%s}{display=QIVServer card %u (model %u), port %u, kind %u}\n", name, card, model,
                  ports[i], kinds[i]);
    }
  }
  s.end();
}

void listRemote() {
  qiv::ctl::RemoteSettings settings;
  std::string why;
  if (!qiv::ctl::loadRemoteSettings(&settings, &why) || !settings.configured) return;
  std::vector<qiv::ctl::RemoteStream> streams;
  if (!qiv::ctl::listRemoteStreams(settings, &streams, &why)) return;  // no bridge answered: nothing to list
  for (const qiv::ctl::RemoteStream& r : streams)
    std::printf("interface {value=%s}{display=QIVServer host %s card %u (model %u), port %u, kind %u}\n",
                qiv::ctl::remoteInterfaceName(r).c_str(), sentence(r.host).c_str(), r.card, r.model, r.port, r.kind);
}

int printInterfaces() {
  std::printf("extcap {version=%s}{display=QIVServer streams}\n", PROJECT_VERSION);
  listLocal();
  listRemote();
  return 0;
}

bool validInterface(const std::string& name) {
  uint16_t card, port;
  uint32_t kind;
  qiv::ctl::RemoteStream r;
  return qiv::pcapng::parseInterfaceName(name.c_str(), &card, &port, &kind) ||
         qiv::ctl::parseRemoteInterfaceName(name, &r);
}

int capture(const Args& a) {
  if (a.fifo.empty()) return fail("--capture needs --fifo PATH");
  if (!a.filter.empty())
    return fail("capture filters are not supported", "capture everything and use a display filter (qiv.*)");
  unsigned long ring = 0;
  if (!a.ring.empty() && (!qiv::cli::parseUnsigned(a.ring.c_str(), 10, 0xFFFFFFFF, &ring)))
    return fail("bad --ring", a.ring.c_str());
  uint16_t card, port;
  uint32_t kind;
  qiv::ctl::RemoteStream remote;
  if (qiv::ctl::parseRemoteInterfaceName(a.interface, &remote)) {
    qiv::ctl::RemoteSettings settings;
    std::string why;
    if (!qiv::ctl::loadRemoteSettings(&settings, &why)) return fail(why.c_str());
    if (!settings.configured) return fail("no bridge configured for remote captures", why.c_str());
    return qiv::ctl::runRemoteCapture(settings, remote, a.fifo, &why) ? 0 : fail(why.c_str());
  }
  if (!qiv::pcapng::parseInterfaceName(a.interface.c_str(), &card, &port, &kind))
    return fail("no such interface", a.interface.c_str());
  qiv::ctl::RecordOptions o;
  o.path = a.fifo;
  o.streams.push_back({card, port, kind});
  o.ringRecords = ring;
  o.application = "qivextcap " PROJECT_VERSION;
  o.quiet = true;
  qiv::port::catchStopSignals(onStop);
  return qiv::ctl::record(o, &g_stop);
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivextcap --extcap-interfaces\n"
               "       qivextcap --extcap-interface IF --extcap-dlts | --extcap-config\n"
               "       qivextcap --extcap-interface IF --capture --fifo PATH [--ring RECORDS]\n"
               "       qivextcap --extcap-version\n"
               "Wireshark runs it from its extcap folder; IF is qiv-CARD-PORT-KIND, or\n"
               "qivremote-HOST-CARD-PORT-KIND for a stream of a remote host (docs/recording.md).\n");
}

}  // namespace

int main(int argc, char** argv) {
  qiv::ctl::g_program = "qivextcap";
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a;
  if (!parseArgs(argc, argv, &a)) {
    usage(stderr);
    return 2;
  }
  if (a.help) {
    usage(stdout);
    return 0;
  }
  if (a.version) {
    std::printf("qivextcap %s\n", PROJECT_VERSION);
    return 0;
  }
  if (a.interfaces) return printInterfaces();
  if (!a.unknown.empty() && !a.capture) {
    usage(stderr);
    return 2;
  }
  if (a.interface.empty()) {
    usage(stderr);
    return 2;
  }
  if (!validInterface(a.interface)) return fail("no such interface", a.interface.c_str());
  if (a.dlts) {
    std::printf("dlt {number=%u}{name=USER0}{display=QIVServer records (link type %u)}\n", qiv::pcapng::kLinkType,
                qiv::pcapng::kLinkType);
    return 0;
  }
  if (a.config) {
    std::printf("arg {number=0}{call=--ring}{display=Ring size (records)}{tooltip=The records the server keeps "
                "for this capture while Wireshark is busy (0: the capture's own choice)}{type=unsigned}"
                "{range=0,65535}{default=0}\n");
    return 0;
  }
  if (a.capture) {
    // Options of a newer Wireshark that this capture has no use for are let
    // be; everything else is refused above.
    return capture(a);
  }
  if (a.haveFilter) {
    // The check of a capture filter: nothing printed means valid.
    if (!a.filter.empty()) std::printf("capture filters are not supported: use a display filter (qiv.*)\n");
    return 0;
  }
  usage(stderr);
  return 2;
}
