// The status publisher: keeps the status block (core/channel/status_block.h)
// current while the server runs. Clients read it with the client library's
// readStatus (client/server_status.h).
#pragma once

#include "core/channel/status_block.h"

namespace qiv {

// Builds a snapshot of the books now (cards, sessions, streams, rings).
void buildStatus(StatusBlock* out);
// Creates the status block and starts the thread that keeps it current.
bool startStatusPublisher();
// Ends the publisher thread (waiting up to timeoutMs) and closes the block.
// False when the thread did not end in time; the block then stays.
bool stopStatusPublisher(int timeoutMs);

}  // namespace qiv
