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
// Reads the literal `text` at *p and moves past it; false (and *p as it
// was) when it is not there.
inline bool takeLiteral(const char** p, const char* text) {
  const size_t n = std::strlen(text);
  if (std::strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}
// Reads a decimal number as the writer writes it (digits only, no sign, no
// blank, no leading zero but for 0 itself) of at most `max` at *p, and moves
// past it.
inline bool takeNumber(const char** p, uint32_t max, uint32_t* out) {
  const char* q = *p;
  if (*q < '0' || *q > '9' || (q[0] == '0' && q[1] >= '0' && q[1] <= '9')) return false;
  uint64_t v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
    if (v > max) return false;
  }
  *out = static_cast<uint32_t>(v);
  *p = q;
  return true;
}

// False for anything but exactly that form with values in range.
inline bool parseInterfaceName(const char* s, uint16_t* card, uint16_t* port, uint32_t* kind) {
  uint32_t c, p, k;
  if (!takeLiteral(&s, "qiv-") || !takeNumber(&s, 0xFFFF, &c) || !takeLiteral(&s, "-") ||
      !takeNumber(&s, 0xFFFF, &p) || !takeLiteral(&s, "-") || !takeNumber(&s, 0xFFFFFFFF, &k) || *s != '\0')
    return false;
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
  uint32_t c, m, p, k, r;
  if (!takeLiteral(&s, "card ") || !takeNumber(&s, 0xFFFF, &c) || !takeLiteral(&s, ", model ") ||
      !takeNumber(&s, 0xFFFFFFFF, &m) || !takeLiteral(&s, ", port ") || !takeNumber(&s, 0xFFFF, &p) ||
      !takeLiteral(&s, ", kind ") || !takeNumber(&s, 0xFFFFFFFF, &k) || !takeLiteral(&s, ", ") ||
      !takeNumber(&s, 0xFFFFFFFF, &r) || !takeLiteral(&s, "-byte records") || *s != '\0')
    return false;
  *card = static_cast<uint16_t>(c);
  *model = m;
  *port = static_cast<uint16_t>(p);
  *kind = k;
  *recordSize = r;
  return true;
}

}  // namespace qiv::pcapng
