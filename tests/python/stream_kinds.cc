// Prints, for every stream kind with records, the subtypes of its family's
// stream operations and its record shape, as the server's tables have them:
//   KIND SET_EVENT START STOP READ RECORD_SIZE PRESENCE_AT
// The Python package keeps its own copy of this table; its tests compare.
#include <cstdio>

#include "core/families/family_tables.h"
#include "core/streams/streams.h"

int main() {
  for (uint16_t kind = 1; kind < 64; ++kind) {
    const qiv::FamilyTable* t = qiv::familyTable(kind);
    const qiv::StreamKindInfo* k = qiv::streamKindInfo(kind);
    if (t == nullptr || k == nullptr || k->recordSize == 0) continue;
    unsigned setEvent = 0, start = 0, stop = 0, read = 0;
    for (uint16_t sub = t->firstSubtype; sub <= t->lastSubtype; ++sub) {
      const qiv::FamilyRow* r = qiv::familyRow(t->type, sub);
      if (r == nullptr) continue;
      switch (r->op) {
        case qiv::OpSetEvent: case qiv::OpEnsureSetEvent: setEvent = sub; break;
        case qiv::OpStart: case qiv::OpEnsureStart: start = sub; break;
        case qiv::OpStop: case qiv::OpStopRelease: stop = sub; break;
        case qiv::OpRead: read = sub; break;
        default: break;
      }
    }
    std::printf("%u %u %u %u %u %u %u\n", kind, setEvent, start, stop, read, k->recordSize, k->presenceOffset);
  }
  return 0;
}
