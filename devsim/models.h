// What the simulated cards are made of: the stream kinds with their record
// layout and device operations, and the ports each model code offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::devsim {

constexpr int kCards = 16;
constexpr uint32_t kMaxKind = 21;
constexpr uint32_t kCardEventKind = 17;       // event only, one per card, port 0
constexpr uint32_t kPassThroughModel = 255;   // has ports of every stream kind
constexpr uint16_t kMaxPorts = 64;            // per kind and card

// One stream kind: record size, where its presence field is, and the device
// ordinals that serve it (0: none). Kind 17 has only a register ordinal,
// called with (card, event).
struct KindInfo {
  uint32_t kind;
  uint32_t recordSize;
  uint32_t presenceOffset;
  uint16_t registerOrd, readOrd, startOrd, stopOrd, queryOrd;
};

extern const KindInfo kKinds[];
extern const size_t kKindCount;

// nullptr for a number that is not a stream kind.
const KindInfo* kindInfo(uint32_t kind);

// Ports of `kind` on a card of model `model` (0: none). Every model has the
// ports that the server registers for it at open, one port each of the
// on-demand kinds 7 and 21, and port 0 of kind 17; model 255 has four ports
// of every kind with records.
uint16_t modelPorts(uint32_t model, uint32_t kind);

// Record layout of every kind (little-endian; the presence field is a u32 at
// the kind's presenceOffset, 4 or 2):
constexpr uint32_t kRecSizeAt = 0;       // u16 record size
constexpr uint32_t kRecCardAt = 8;       // u16 card
constexpr uint32_t kRecPortAt = 10;      // u16 port
constexpr uint32_t kRecKindAt = 12;      // u32 stream kind
constexpr uint32_t kRecSeqAt = 16;       // u32 sequence number, from 1, per stream
constexpr uint32_t kRecTimeAt = 20;      // u64 microseconds of the monotonic clock
constexpr uint32_t kRecPayloadAt = 28;   // byte i (i >= 28) = (sequence + i) & 0xFF
constexpr uint32_t kPresent = 1;         // the presence value of a record with data

}  // namespace qiv::devsim
