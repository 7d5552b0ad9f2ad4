// Request type 0: opening and closing cards on behalf of a client, device
// information, the last error text and the card-level pass-through calls.
#pragma once

#include <cstdint>

#include "core/channel/request_block.h"

namespace qiv {

// lastErrorText: the session's last device error text (NUL-terminated, at
// most 511 characters), copied out by subtype 13.
void serveCardManagement(const RequestBlock& block, uint32_t clientPid, const char* lastErrorText);

// The streams a card's first open registers after its (0, 17) event stream,
// by model code: up to `max` (port, kind) pairs; returns how many. Model 255
// (a pass-through card) and models outside the table register none.
int modelStreamRegistrations(uint32_t modelCode, uint16_t* ports, uint32_t* kinds, int max);

}  // namespace qiv
