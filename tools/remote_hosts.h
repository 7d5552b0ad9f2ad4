// qivextcap's remote interfaces: the streams of other machines' servers,
// reached through the DDS bridge's reader, qivctl-remote (bridge/), which
// qivextcap runs: `qivctl-remote --json LINK cards` lists them, and
// `qivctl-remote LINK dump HOST CARD PORT KIND --pcapng FIFO` captures one in
// qivextcap's place. LINK is the bridge's settings from the settings file
// (below); without that file qivextcap lists local interfaces only.
//
// The settings file: $QIV_EXTCAP_REMOTE if set, else
// $XDG_CONFIG_HOME/qivserver/extcap-remote (~/.config/... without
// XDG_CONFIG_HOME). One setting per line, `#` starts a comment:
//   domain N        the DDS domain (qivctl-remote --domain)
//   security DIR    DDS Security with the files of DIR (--security)
//   insecure        an unsecured domain (--insecure)
//   wait MS         how long the listing listens for bridges (--wait; 2000)
// Each value goes to qivctl-remote as one argument of its own, never through
// a shell; a host name is a bridge's name ([A-Za-z0-9._-], starting with a
// letter or digit, at most 63 characters), so no interface name can pass an
// option of its own to qivctl-remote.
// Linux only (the bridge is); elsewhere there are no remote interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qiv::ctl {

struct RemoteSettings {
  bool configured = false;        // the file exists and names security or insecure
  std::vector<std::string> link;  // qivctl-remote's link arguments
};

struct RemoteStream {
  std::string host;
  uint16_t card = 0, port = 0;
  uint32_t kind = 0;
  uint32_t model = 0;
};

// Reads the settings file. False with *why for a file that can't be read or
// has an error; true and configured false when there is none.
bool loadRemoteSettings(RemoteSettings* s, std::string* why);

// Every data stream of every card the bridges of the domain serve. False
// with *why when qivctl-remote could not be run or listed nothing.
bool listRemoteStreams(const RemoteSettings& s, std::vector<RemoteStream>* out, std::string* why);

// "qivremote-<host>-<card>-<port>-<kind>", and back (false for anything
// else, or a host name that is not a bridge's).
std::string remoteInterfaceName(const RemoteStream& r);
bool parseRemoteInterfaceName(const std::string& name, RemoteStream* r);

// Runs `qivctl-remote LINK dump HOST CARD PORT KIND --pcapng FIFO` in this
// process's place (Wireshark's stop signal then reaches it). Returns only
// when it could not be run, with *why.
bool runRemoteCapture(const RemoteSettings& s, const RemoteStream& r, const std::string& fifo, std::string* why);

}  // namespace qiv::ctl
