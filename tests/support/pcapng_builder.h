// A small pcapng writer for tests and benchmarks: makes capture files in
// memory, as the project's recorder lays them out (capture/pcapng_format.h)
// or, block by block, any way a test needs them to be wrong. Either byte
// order. It is written apart from the recorder, so the reader is checked
// against a second writer, and tshark and scapy judge this one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pcapng_format.h"
#include "core/devicelib/sim_records.h"
#include "core/streams/stream_kinds.h"

namespace qiv::test {

class PcapngBuilder {
 public:
  using Bytes = std::vector<uint8_t>;

  // Starts the file with a section header (no section header with
  // withSection false: for files that must lack one).
  explicit PcapngBuilder(bool bigEndian = false, bool withSection = true) : big_(bigEndian) {
    if (!withSection) return;
    Bytes body;
    put32(body, pcapng::kByteOrderMagic);
    put16(body, pcapng::kMajorVersion);
    put16(body, pcapng::kMinorVersion);
    put64(body, UINT64_MAX);  // section length not given
    option(body, pcapng::kShbUserAppl, "test writer");
    endOptions(body);
    block(pcapng::kSectionHeader, body);
  }

  // An interface as the recorder writes it; returns its index.
  uint32_t interface(uint16_t card, uint32_t model, uint16_t port, uint32_t kind, int tsresol = 9) {
    const StreamKindInfo* k = streamKindInfo(kind);
    char name[pcapng::kInterfaceNameSize];
    char description[pcapng::kInterfaceDescriptionSize];
    pcapng::interfaceName(card, port, kind, name);
    pcapng::interfaceDescription(card, model, port, kind, k ? k->recordSize : 0, description);
    return interfaceWith(pcapng::kLinkType, name, description, tsresol);
  }
  // An interface with exactly these fields (null: the option is left out;
  // tsresol < 0: left out).
  uint32_t interfaceWith(uint16_t linkType, const char* name, const char* description, int tsresol,
                         uint32_t snaplen = 0, const Bytes& extraOptions = {}) {
    Bytes body;
    put16(body, linkType);
    put16(body, 0);
    put32(body, snaplen);
    if (name != nullptr) option(body, pcapng::kIfName, name);
    if (description != nullptr) option(body, pcapng::kIfDescription, description);
    if (tsresol >= 0) option(body, pcapng::kIfTsresol, Bytes{static_cast<uint8_t>(tsresol)});
    body.insert(body.end(), extraOptions.begin(), extraOptions.end());
    endOptions(body);
    block(pcapng::kInterfaceDescription, body);
    return interfaces_++;
  }

  // One record: an enhanced packet block, time in the interface's units
  // (nanoseconds for the recorder's), the drop count when dropCount >= 0.
  void packet(uint32_t iface, uint64_t time, const Bytes& bytes, int64_t dropCount = -1,
              const Bytes& extraOptions = {}, int64_t originalLength = -1) {
    Bytes body;
    put32(body, iface);
    put32(body, static_cast<uint32_t>(time >> 32));
    put32(body, static_cast<uint32_t>(time));
    put32(body, static_cast<uint32_t>(bytes.size()));
    put32(body, originalLength >= 0 ? static_cast<uint32_t>(originalLength) : static_cast<uint32_t>(bytes.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
    pad(body);
    if (dropCount >= 0) {
      Bytes v;
      put64(v, static_cast<uint64_t>(dropCount));
      option(body, pcapng::kEpbDropCount, v);
    }
    body.insert(body.end(), extraOptions.begin(), extraOptions.end());
    if (dropCount >= 0 || !extraOptions.empty()) endOptions(body);
    block(pcapng::kEnhancedPacket, body);
  }

  void statistics(uint32_t iface, uint64_t time, uint64_t received, uint64_t dropped) {
    Bytes body;
    put32(body, iface);
    put32(body, static_cast<uint32_t>(time >> 32));
    put32(body, static_cast<uint32_t>(time));
    Bytes v;
    put64(v, received);
    option(body, pcapng::kIsbIfRecv, v);
    v.clear();
    put64(v, dropped);
    option(body, pcapng::kIsbIfDrop, v);
    endOptions(body);
    block(pcapng::kInterfaceStatistics, body);
  }

  // Any block: type, body (padded to 4), total length as computed or as given.
  void block(uint32_t type, Bytes body, int64_t totalLength = -1, int64_t trailingLength = -1) {
    pad(body);
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    put32(out_, type);
    put32(out_, totalLength >= 0 ? static_cast<uint32_t>(totalLength) : total);
    out_.insert(out_.end(), body.begin(), body.end());
    put32(out_, trailingLength >= 0 ? static_cast<uint32_t>(trailingLength) : total);
  }

  // Options in this file's byte order.
  void option(Bytes& to, uint16_t code, const Bytes& value) const {
    put16(to, code);
    put16(to, static_cast<uint16_t>(value.size()));
    to.insert(to.end(), value.begin(), value.end());
    pad(to);
  }
  void option(Bytes& to, uint16_t code, const char* text) const {
    option(to, code, Bytes(text, text + std::strlen(text)));
  }
  void endOptions(Bytes& to) const {
    put16(to, pcapng::kOptEnd);
    put16(to, 0);
  }

  void put16(Bytes& to, uint16_t v) const {
    for (int i = 0; i < 2; ++i) to.push_back(static_cast<uint8_t>(v >> (big_ ? 8 * (1 - i) : 8 * i)));
  }
  void put32(Bytes& to, uint32_t v) const {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i)));
  }
  void put64(Bytes& to, uint64_t v) const {
    for (int i = 0; i < 8; ++i) to.push_back(static_cast<uint8_t>(v >> (big_ ? 8 * (7 - i) : 8 * i)));
  }
  static void pad(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
  }

  const Bytes& bytes() const { return out_; }
  Bytes& mutableBytes() { return out_; }
  bool write(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(out_.data(), 1, out_.size(), f) == out_.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  bool big_;
  uint32_t interfaces_ = 0;
  Bytes out_;
};

// A record as the simulated device library lays it out (docs/devsim.md):
// size, presence (with the overflow mark when asked), card, port, kind,
// sequence number, a time and the payload pattern. Always little-endian: a
// record's bytes are the device's, whatever the file's byte order.
inline std::vector<uint8_t> simRecord(uint16_t card, uint16_t port, uint32_t kind, uint32_t seq, uint64_t timeUs,
                                      bool overflow = false) {
  const StreamKindInfo* k = streamKindInfo(kind);
  std::vector<uint8_t> r(k ? k->recordSize : 0, 0);
  if (r.size() < sim::kRecPayloadAt) return r;
  auto le = [&](uint32_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (uint32_t i = sim::kRecPayloadAt; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seq + i);
  le(sim::kRecSizeAt, r.size(), 2);
  le(k->presenceOffset, sim::kPresent | (overflow ? OVERFLOW_MARK : 0), 4);
  le(sim::kRecCardAt, card, 2);
  le(sim::kRecPortAt, port, 2);
  le(sim::kRecKindAt, kind, 4);
  le(sim::kRecSeqAt, seq, 4);
  le(sim::kRecTimeAt, timeUs, 8);
  return r;
}

}  // namespace qiv::test
