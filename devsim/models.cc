#include "devsim/models.h"

#include "core/streams/stream_kinds.h"

namespace qiv::devsim {

// kind, record size, presence at, register, read, start, stop, query
const KindInfo kKinds[] = {
    {1, 54, 4, 46, 36, 17, 34, 39},
    {2, 76, 4, 295, 286, 275, 284, 291},
    {3, 48, 4, 155, 149, 136, 147, 152},
    {4, 288, 2, 93, 85, 75, 84, 88},
    {5, 56, 4, 110, 105, 96, 103, 108},
    {6, 110, 4, 209, 204, 194, 202, 207},
    {7, 4136, 4, 230, 225, 210, 222, 228},
    {17, 0, 0, 264, 0, 0, 0, 0},
    {18, 32, 2, 119, 116, 111, 115, 117},
    {20, 66, 4, 258, 256, 253, 255, 0},
    {21, 4130, 4, 247, 244, 231, 241, 246},
};
const size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// kMaxRecordBytes is the largest record size of the server's kind table.
constexpr bool maxRecordIsTheLargest() {
  uint32_t most = 0;
  for (const StreamKindInfo& k : qiv::kind_data::kKinds) most = k.recordSize > most ? k.recordSize : most;
  return most == kMaxRecordBytes;
}
static_assert(maxRecordIsTheLargest());

const KindInfo* kindInfo(uint32_t kind) {
  for (size_t i = 0; i < kKindCount; ++i)
    if (kKinds[i].kind == kind) return &kKinds[i];
  return nullptr;
}

namespace {

// Ports per kind of each model: the highest port the model's streams use,
// plus one. Models that share a row are listed together.
struct ModelPorts {
  uint32_t models[3];  // 0 after the first entry ends the list (model 0 is first only)
  uint8_t k1, k2, k3, k4, k5, k6, k20;
};

const ModelPorts kModels[] = {
    // models       k1 k2 k3 k4 k5 k6 k20
    {{0, 0, 0},      1, 2, 2, 2, 0, 0, 0},
    {{1, 0, 0},      1, 1, 1, 1, 0, 0, 0},
    {{2, 0, 0},      1, 0, 0, 0, 0, 0, 0},
    {{3, 0, 0},      0, 1, 0, 0, 0, 0, 0},
    {{8, 0, 0},      4, 0, 2, 2, 0, 0, 0},
    {{16, 0, 0},     1, 3, 1, 1, 0, 1, 1},
    {{17, 19, 20},   1, 0, 1, 1, 0, 0, 1},
    {{18, 0, 0},     1, 0, 1, 1, 0, 1, 1},
    {{24, 0, 0},     4, 0, 2, 2, 0, 1, 1},
    {{32, 0, 0},     4, 0, 4, 4, 1, 1, 1},
    {{33, 36, 0},    2, 0, 4, 4, 0, 0, 1},
    {{34, 0, 0},     1, 1, 0, 0, 0, 0, 1},
    {{35, 0, 0},     2, 0, 2, 2, 0, 0, 1},
    {{40, 41, 0},    4, 0, 4, 4, 0, 0, 1},
    {{42, 0, 0},     6, 0, 6, 6, 0, 0, 0},
    {{43, 0, 0},     4, 0, 4, 4, 0, 1, 1},
};

const ModelPorts* findModel(uint32_t model) {
  for (const ModelPorts& m : kModels) {
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && m.models[i] == 0) break;
      if (m.models[i] == model) return &m;
    }
  }
  return nullptr;
}

}  // namespace

uint16_t modelPorts(uint32_t model, uint32_t kind) {
  if (kindInfo(kind) == nullptr) return 0;
  if (kind == kCardEventKind) return 1;
  if (model == kPassThroughModel) return 4;
  if (kind == 7 || kind == 21) return 1;
  const ModelPorts* m = findModel(model);
  if (m == nullptr) return 0;
  switch (kind) {
    case 1: return m->k1;
    case 2: return m->k2;
    case 3: return m->k3;
    case 4: return m->k4;
    case 5: return m->k5;
    case 6: return m->k6;
    case 20: return m->k20;
    default: return 0;  // kind 18: only the pass-through model
  }
}

}  // namespace qiv::devsim
