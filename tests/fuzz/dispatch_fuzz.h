// The input format of the request-dispatch fuzz target, shared with the seed
// generator: a sequence of requests, each
//   u8  client    which of four clients sends it (client 0 is this process,
//                 the only one whose given events the server accepts)
//   u16 type      request type (0xFFFF ends the client's session)
//   u16 subtype
//   u8  flags     bit 0: put a fresh event given by client 0 at 528 after the
//                 arguments are copied
//   u8  length    argument bytes that follow (at most 64)
//   ... arguments, copied into the request block from offset 524
// All little-endian. A truncated request is ignored.
#pragma once

#include <cstdint>
#include <vector>

namespace qiv::fuzz {

constexpr int kClients = 4;
constexpr uint8_t kGiveEvent = 1;
constexpr uint8_t kMaxArgBytes = 64;

inline void appendRequest(std::vector<uint8_t>* out, uint8_t client, uint16_t type, uint16_t subtype,
                          uint8_t flags, const std::vector<uint8_t>& args) {
  out->push_back(client);
  out->push_back(static_cast<uint8_t>(type));
  out->push_back(static_cast<uint8_t>(type >> 8));
  out->push_back(static_cast<uint8_t>(subtype));
  out->push_back(static_cast<uint8_t>(subtype >> 8));
  out->push_back(flags);
  out->push_back(static_cast<uint8_t>(args.size()));
  out->insert(out->end(), args.begin(), args.end());
}

}  // namespace qiv::fuzz
