// Request type 0: opening and closing cards on behalf of a client, device
// information, the last error text and the card-level pass-through calls.
#pragma once

#include <cstdint>

#include "core/channel/request_block.h"

namespace qiv {

// lastErrorText: the session's last device error text (NUL-terminated, at
// most 511 characters), copied out by subtype 13.
void serveCardManagement(const RequestBlock& block, uint32_t clientPid, const char* lastErrorText);

}  // namespace qiv
