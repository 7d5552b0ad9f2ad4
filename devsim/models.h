// What the simulated cards are made of: the stream kinds with their record
// layout and device operations, and the ports each model code offers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/channel/card_models.h"
#include "core/devicelib/sim_records.h"

namespace qiv::devsim {

constexpr int kCards = 16;
constexpr uint32_t kMaxKind = 21;
constexpr uint32_t kCardEventKind = qiv::kCardEventKind;        // event only, one per card, port 0
constexpr uint32_t kPassThroughModel = qiv::kPassThroughModel;  // has ports of every stream kind
constexpr uint16_t kMaxPorts = 64;            // per kind and card
constexpr uint32_t kMaxRecordBytes = 4136;    // the largest record of any kind (kind 7)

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

// Record layout of every kind: core/devicelib/sim_records.h.
using sim::kRecSizeAt;
using sim::kRecCardAt;
using sim::kRecPortAt;
using sim::kRecKindAt;
using sim::kRecSeqAt;
using sim::kRecTimeAt;
using sim::kRecPayloadAt;
using sim::kPresent;

}  // namespace qiv::devsim
