// The capture files of this project: pcapng (the open capture format that
// Wireshark, tshark, libpcap and scapy read), as the recorder writes them and
// the replay reads them. docs/recording.md describes the file for people.
//
// A file is one section: a section header block, then one interface
// description block per stream (card, port, kind), then enhanced packet
// blocks, one per record, with interface statistics blocks at the end (and
// at each rotation, in the file that ends there). All blocks little-endian.
//
// Invariants the writer keeps and the reader checks:
//   - every interface has link type kLinkType and nanosecond time stamps
//     (if_tsresol 9), and a name and description in the forms below;
//   - a packet's captured and original lengths are its stream's record size,
//     and its bytes are the record as the client received it (the overflow
//     mark included);
//   - a packet's time is the server's stamp of the record, in nanoseconds
//     since 1970-01-01 UTC;
//   - epb_dropcount, when present, is how many records the subscription lost
//     between the previous packet of that interface (or the start) and this one;
//     absent, none were lost there (or, when the interface's statistics have
//     no isb_ifdrop, its losses are not known: a pass-through card's stream);
//   - an interface statistics block covers its interface in this file: the
//     file's start and end (isb_starttime, isb_endtime), its packets
//     (isb_ifrecv) and the sum of their drop counts (isb_ifdrop; in the
//     recording's last file also the losses that no later record carried).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qiv::pcapng {

// Block types.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kInterfaceStatistics = 0x00000005;
constexpr uint32_t kEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;

// Option codes (0 ends the list; 1 is a comment in every block).
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbHardware = 2;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTsresol = 9;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kEpbDropCount = 4;
constexpr uint16_t kIsbStartTime = 2;
constexpr uint16_t kIsbEndTime = 3;
constexpr uint16_t kIsbIfRecv = 4;
constexpr uint16_t kIsbIfDrop = 5;

// The link type of every interface: LINKTYPE_USER0, one of the sixteen that
// the format leaves to private use. Wireshark shows it through the project's
// dissector (packaging/wireshark/qiv.lua).
constexpr uint16_t kLinkType = 147;
constexpr uint8_t kTsresolNanoseconds = 9;

// An interface's name: "qiv-<card>-<port>-<kind>", e.g. "qiv-0-0-1". It is
// also the name of the stream's live capture interface (qivextcap).
constexpr size_t kInterfaceNameSize = 32;
inline void interfaceName(uint16_t card, uint16_t port, uint32_t kind, char out[kInterfaceNameSize]) {
  std::snprintf(out, kInterfaceNameSize, "qiv-%u-%u-%u", card, port, kind);
}
// False for anything but exactly that form with values in range.
inline bool parseInterfaceName(const char* s, uint16_t* card, uint16_t* port, uint32_t* kind) {
  unsigned c, p, k;
  int used = 0;
  if (std::sscanf(s, "qiv-%u-%u-%u%n", &c, &p, &k, &used) != 3 || s[used] != '\0') return false;
  if (c > 0xFFFF || p > 0xFFFF) return false;
  char again[kInterfaceNameSize];
  interfaceName(static_cast<uint16_t>(c), static_cast<uint16_t>(p), k, again);
  if (std::strcmp(again, s) != 0) return false;  // no leading zeros, signs or spaces
  *card = static_cast<uint16_t>(c);
  *port = static_cast<uint16_t>(p);
  *kind = k;
  return true;
}

// An interface's description: "card <card>, model <model>, port <port>,
// kind <kind>, <size>-byte records", e.g. "card 0, model 16, port 0, kind 1,
// 54-byte records". The replay takes the model from it.
constexpr size_t kInterfaceDescriptionSize = 96;
inline void interfaceDescription(uint16_t card, uint32_t model, uint16_t port, uint32_t kind,
                                 uint32_t recordSize, char out[kInterfaceDescriptionSize]) {
  std::snprintf(out, kInterfaceDescriptionSize, "card %u, model %u, port %u, kind %u, %u-byte records", card,
                model, port, kind, recordSize);
}
inline bool parseInterfaceDescription(const char* s, uint16_t* card, uint32_t* model, uint16_t* port,
                                      uint32_t* kind, uint32_t* recordSize) {
  unsigned c, m, p, k, r;
  int used = 0;
  if (std::sscanf(s, "card %u, model %u, port %u, kind %u, %u-byte records%n", &c, &m, &p, &k, &r, &used) != 5 ||
      s[used] != '\0')
    return false;
  if (c > 0xFFFF || p > 0xFFFF) return false;
  char again[kInterfaceDescriptionSize];
  interfaceDescription(static_cast<uint16_t>(c), m, static_cast<uint16_t>(p), k, r, again);
  if (std::strcmp(again, s) != 0) return false;
  *card = static_cast<uint16_t>(c);
  *model = m;
  *port = static_cast<uint16_t>(p);
  *kind = k;
  *recordSize = r;
  return true;
}

}  // namespace qiv::pcapng
