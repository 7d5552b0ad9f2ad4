// The client channel: the login broker and one session thread per client.
//
// Login channel: events "ZTQIVSVR_LOG_REQ" and "ZTQIVSVR_LOG_ACK" and the
// 4-byte mapping "ZTQIVSVR_LOG_MEM" (the LoginSlot). Each client then gets
// "ZTQIVSVR_%08X_REQ", "ZTQIVSVR_%08X_ACK" and the 10000-byte mapping
// "ZTQIVSVR_%08X_MEM" named after its process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "port/port.h"

namespace qiv {

constexpr const char* kLoginReqName = "ZTQIVSVR_LOG_REQ";
constexpr const char* kLoginAckName = "ZTQIVSVR_LOG_ACK";
constexpr const char* kLoginMemName = "ZTQIVSVR_LOG_MEM";
constexpr const char* kServerRunningMutexName = "DADEZOZEV_MUTEX_SERVERISRUNNING";
constexpr uint32_t kLoginSlotSize = 4;
constexpr int kMaxSessions = 256;
constexpr size_t kChannelNameSize = 32;
constexpr size_t kLastErrorTextSize = 512;

enum ChannelObject { kChannelReq, kChannelAck, kChannelMem };
// Writes "ZTQIVSVR_%08X_REQ" (or _ACK, _MEM) for the client's process id.
inline void channelObjectName(uint32_t clientPid, ChannelObject which, char out[kChannelNameSize]) {
  static const char* const kSuffix[] = {"REQ", "ACK", "MEM"};
  std::snprintf(out, kChannelNameSize, "ZTQIVSVR_%08X_%s", clientPid, kSuffix[which]);
}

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

// The file in the object directory that serialises the logins of all clients
// of this user (Linux; on Windows the clients use a named mutex instead).
constexpr size_t kLoginLockPathSize = 1024;
inline bool loginLockPath(char* out, size_t len) {
  int n = std::snprintf(out, len, "%slogin.lock", port::objectDirectory());
  return n > 0 && static_cast<size_t>(n) < len;
}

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
