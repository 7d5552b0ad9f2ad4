// What the simulator knows about each ordinal: its argument shapes, learnt
// from the server's request tables and the stream kind table, and the role it
// plays for the device.
#pragma once

#include <cstdint>

#include "core/devicelib/devicelib.h"

namespace qiv::devsim {

// One argument slot as the device sees it.
struct Slot {
  enum What : uint8_t {
    None,
    Card,     // 16-bit card index
    Port,     // 16-bit port of the ordinal's kind
    Value,    // a value of `width` bytes that came from block offset `offset`
    Area,     // an address: block offset `offset`, `length` bytes (0: not fixed)
    Event,    // an event handle of the calling process
    Record,   // an address of one record of the kind's size
    State,    // an address of a 16-bit stream state
    TextPtr,  // an address of a text pointer
    Out32,    // an address of a 32-bit value (device information)
  };
  What what;
  uint8_t width;
  uint16_t offset;
  uint16_t length;
};

enum class Role : uint8_t {
  Unknown,      // not described by any table: accepted, nothing written
  Generic,      // settings: values stored, areas answered
  Statistics,   // a stream's counters with the lost records at lostOffset
  Prepare,      // 179
  Open,         // 181
  Info,         // 177
  Close,        // 161
  LastError,    // 173
  CardCount,    // 164: answers the number of cards
  Register,     // a kind's register operation (card, port, event); 264: (card, event)
  Read,
  Start,
  Stop,
  Query,
};

constexpr uint16_t kLibraryFamily = 0;  // type-0 calls and calls without a card

struct OrdinalInfo {
  uint16_t ordinal;
  Role role;
  uint8_t argc;
  uint16_t family;      // request type whose table names the ordinal (0: card management)
  uint32_t kind;        // stream roles and port validation: the stream kind (0: none)
  uint16_t lostOffset;  // Statistics: offset of the lost count in the answer area
  Slot args[kMaxDeviceArgs];
};

// The description of `ordinal`, or nullptr when the library has no such
// ordinal. Built once from the tables; safe to call from any thread.
const OrdinalInfo* ordinalInfo(uint16_t ordinal);

}  // namespace qiv::devsim
