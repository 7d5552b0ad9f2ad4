// Stop requests, the server's side: another program of the user (an installer, an uninstaller,
// `qivctl stop`) asks the running server to stop. The server decides by the
// rule of its own stop command: it stops only while no client holds a card
// open, and otherwise refuses and goes on serving. Nothing is ever killed.
//
// Three named events beside the login channel (in the same namespace):
//   "QIVSERVER_STOP_REQ"      set by a requester
//   "QIVSERVER_STOP_ACK"      set by the server when it takes the request and ends
//   "QIVSERVER_STOP_REFUSED"  set by the server when a client holds a card
// A requester learns that the server has ended from its process (the running
// mutex's holder record names it). docs/platform.md, "Stop requests".
// The events' names are core/channel/channel_names.h; the requester's side
// is the client library's requestServerStop (client/server_status.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/channel/channel_names.h"

namespace qiv {

// Creates the three events and starts a thread that calls onRequest(context)
// for each request that arrives (several requests that come together may be
// one call). The server then answers with acceptStopRequest() or
// refuseStopRequest(). Call once, after the running mutex is ours. False
// when the events or the thread can't be made.
bool startStopRequests(void (*onRequest)(void* context), void* context);
// The server is going to end now.
void acceptStopRequest();
// A client holds a card open: the server goes on.
void refuseStopRequest();

}  // namespace qiv
