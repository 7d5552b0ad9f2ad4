// Stop requests: another program of the user (an installer, an uninstaller,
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
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv {

constexpr const char* kStopRequestName = "QIVSERVER_STOP_REQ";
constexpr const char* kStopAcceptedName = "QIVSERVER_STOP_ACK";
constexpr const char* kStopRefusedName = "QIVSERVER_STOP_REFUSED";

// ---- The server's side. ----------------------------------------------------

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

// ---- The requester's side. -------------------------------------------------

enum class StopAnswer {
  kNoServer,  // no server runs
  kStopped,   // the server took the request and has ended
  kRefused,   // a client holds a card open: the server goes on
  kNoAnswer,  // no answer within answerMs (a server that takes no stop requests)
  kNotEnded,  // it took the request but had not ended within endMs
  kFailed,    // the events can't be made (the object directory, docs/platform.md)
};

// Asks the running server to stop and waits for its answer (at most
// answerMs) and, once it took the request, for its process to end (at most
// endMs more). serverPid gets the server's process id when it is known, else 0.
StopAnswer requestServerStop(int answerMs, int endMs, uint32_t* serverPid);

}  // namespace qiv
