// The client channel: the login broker and one session thread per client.
// The channel's object names are core/channel/channel_names.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/channel/channel_names.h"
#include "port/port.h"

namespace qiv {

constexpr int kMaxSessions = 256;

// Sets up the server-wide state and the login channel (zeroed stream and
// subscriber tables, cardMutex, streamMutex, subscriberMutex, the login
// objects), then starts the ConnectionBroker thread. The device library
// must be bound first. On failure writes why into err and returns false.
bool startConnectionBroker(char* err, size_t errLen);

// A clean stop: ends the broker and every session (each releases what its
// client holds, as at a client's death), ends the streams, closes every given
// event, the inbox and the login objects, and removes the clients' login
// lock. False when some thread did not end within timeoutMs; then nothing
// is closed under it. Stop the status publisher first (it reads what this
// takes apart).
bool stopConnectionBroker(int timeoutMs);

// Removes the channel objects that no live process holds (a client killed
// between its session's end and its own close, a client that died while no
// server ran) and the unnamed events nobody holds any more. Called now and
// then by the status publisher, and by a clean stop.
void sweepDepartedClients();

// Thread bodies.
void ConnectionBroker(uintptr_t unused);
void ClientSession(uintptr_t clientPid);

// The server's own process never logs in to itself in a real run, so a
// LoginSlot that holds the server's pid is an answer not yet taken, and the
// broker leaves it alone. Tests and benchmarks that are their own client
// allow such logins (off by default).
void allowOwnProcessLogins(bool allow);

// A seam for tests that step a login: called by the broker right after it
// read the LoginSlot (Read) and by a session right before it answers its
// login (Answer). Null, and so free, in a real run.
enum class LoginStep { Read, Answer };
using LoginStepHook = void (*)(LoginStep step, uint32_t clientPid);
void setLoginStepHook(LoginStepHook hook);

// Sessions alive now (for status pages and tests).
int liveSessionCount();
// Copies up to `max` client process ids of live sessions; returns how many.
// With `resumed`, resumed[i] is 1 when the session of out[i] told the server
// that it resumed here (type 0x0103), else 0.
int liveSessionPids(uint32_t* out, int max, uint8_t* resumed = nullptr);
// Sessions that told this server they resumed after their server went away,
// since the broker started (never falls while it runs).
uint32_t resumedSessionCount();

}  // namespace qiv
