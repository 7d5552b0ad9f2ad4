// The subtypes of a stream family's set-event, start and stop requests, from
// the family's table: what a client sends to attach its event to a stream,
// start it and stop it.
#pragma once

#include <cstdint>

#include "core/families/family_tables.h"

namespace qiv {

struct StreamSubtypes {
  uint16_t setEvent = 0, start = 0, stop = 0;
};

// False for a kind without a stream family.
inline bool streamSubtypesOf(uint32_t kind, StreamSubtypes* out) {
  *out = StreamSubtypes{};
  const FamilyTable* t = kind <= 0xFFFF ? familyTable(static_cast<uint16_t>(kind)) : nullptr;
  if (t == nullptr) return false;
  for (uint16_t sub = t->firstSubtype; sub <= t->lastSubtype; ++sub) {
    const FamilyRow* r = familyRow(t->type, sub);
    if (r == nullptr) continue;
    switch (r->op) {
      case OpSetEvent: case OpEnsureSetEvent: out->setEvent = sub; break;
      case OpStart: case OpEnsureStart: out->start = sub; break;
      case OpStop: case OpStopRelease: out->stop = sub; break;
      default: break;
    }
  }
  return out->setEvent != 0 && out->start != 0 && out->stop != 0;
}

}  // namespace qiv
