// What a card's model code means to the server, as data: which streams its
// first open registers, which model is a pass-through card, and the kind of
// the event stream every card has. The server, the client library and the
// bridge read these facts from here; nothing else of the server comes with
// them.
#pragma once

#include <cstdint>

namespace qiv {

// The event stream every card has: registered at port 0 at the card's first
// open, before the model's streams; it carries events only.
constexpr uint32_t kCardEventKind = 17;
// A card of this model registers no stream: its stream operations go straight
// to the device library (the card's pass-through flag).
constexpr uint32_t kPassThroughModel = 255;

struct ModelStreams {
  uint32_t modelCode;
  uint8_t count;
  struct { uint8_t port; uint8_t kind; } streams[18];
};

// Streams registered at a card's first open, after its (0, 17) event stream.
inline constexpr ModelStreams kModelStreams[] = {
  {0, 7, {{0, 1}, {0, 2}, {1, 2}, {0, 4}, {1, 4}, {0, 3}, {1, 3}}},
  {1, 4, {{0, 1}, {0, 2}, {0, 4}, {0, 3}}},
  {2, 1, {{0, 1}}},
  {3, 1, {{0, 2}}},
  {8, 8, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}}},
  {16, 8, {{0, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 4}, {0, 3}, {0, 6}, {0, 20}}},
  {17, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {19, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {20, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {18, 5, {{0, 1}, {0, 4}, {0, 3}, {0, 6}, {0, 20}}},
  {24, 10, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}, {0, 6}, {0, 20}}},
  {32, 15, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 5}, {0, 6}, {0, 20}}},
  {33, 11, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
            {0, 20}}},
  {36, 11, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
            {0, 20}}},
  {34, 3, {{0, 1}, {0, 2}, {0, 20}}},
  {35, 7, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}, {0, 20}}},
  {40, 13, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 20}}},
  {41, 13, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 20}}},
  {42, 18, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4},
            {4, 4}, {5, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}},
  {43, 14, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 6}, {0, 20}}},
};

// nullptr for the pass-through model and for models outside the table.
inline const ModelStreams* modelStreams(uint32_t modelCode) {
  for (const ModelStreams& m : kModelStreams)
    if (m.modelCode == modelCode) return &m;
  return nullptr;
}

// The streams a card's first open registers after its (0, 17) event stream,
// by model code: up to `max` (port, kind) pairs; returns how many. Model 255
// (a pass-through card) and models outside the table register none.
inline int modelStreamRegistrations(uint32_t modelCode, uint16_t* ports, uint32_t* kinds, int max) {
  const ModelStreams* m = modelStreams(modelCode);
  if (m == nullptr) return 0;
  int n = 0;
  for (; n < m->count && n < max; ++n) {
    ports[n] = m->streams[n].port;
    kinds[n] = m->streams[n].kind;
  }
  return n;
}

}  // namespace qiv
