// The channel's objects, by name: the login channel every client shares and
// the private channel each client gets.
//
// Login channel: events "ZTQIVSVR_LOG_REQ" and "ZTQIVSVR_LOG_ACK" and the
// 4-byte mapping "ZTQIVSVR_LOG_MEM" (the LoginSlot). Each client then gets
// "ZTQIVSVR_%08X_REQ", "ZTQIVSVR_%08X_ACK" and the 10000-byte mapping
// "ZTQIVSVR_%08X_MEM" named after its process id. The running mutex exists
// while a server runs. docs/channel.md tells the login step by step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qiv {

constexpr const char* kLoginReqName = "ZTQIVSVR_LOG_REQ";
constexpr const char* kLoginAckName = "ZTQIVSVR_LOG_ACK";
constexpr const char* kLoginMemName = "ZTQIVSVR_LOG_MEM";
constexpr const char* kServerRunningMutexName = "DADEZOZEV_MUTEX_SERVERISRUNNING";
constexpr uint32_t kLoginSlotSize = 4;
constexpr size_t kChannelNameSize = 32;
constexpr size_t kLastErrorTextSize = 512;

enum ChannelObject { kChannelReq, kChannelAck, kChannelMem };
// Writes "ZTQIVSVR_%08X_REQ" (or _ACK, _MEM) for the client's process id.
inline void channelObjectName(uint32_t clientPid, ChannelObject which, char out[kChannelNameSize]) {
  static const char* const kSuffix[] = {"REQ", "ACK", "MEM"};
  std::snprintf(out, kChannelNameSize, "ZTQIVSVR_%08X_%s", clientPid, kSuffix[which]);
}

// Stop requests (core/channel/stop_request.h): three named events beside
// the login channel.
constexpr const char* kStopRequestName = "QIVSERVER_STOP_REQ";      // set by a requester
constexpr const char* kStopAcceptedName = "QIVSERVER_STOP_ACK";     // the server takes it and ends
constexpr const char* kStopRefusedName = "QIVSERVER_STOP_REFUSED";  // a client holds a card

// The files in the object directory through which the logins of all clients
// of this user take turns (Linux; on Windows the clients use a named mutex
// instead): login.lock, and login.lock.1 to login.lock.7 once a login passed
// by a stopped holder (the client library's LoginLock, client/session.cc).
constexpr size_t kLoginLockPathSize = 1024;
constexpr const char* kLoginLockName = "login.lock";
constexpr int kLoginLockFileCount = 8;
// Writes <objectDirectory>login.lock (the directory with its trailing '/').
inline bool loginLockPath(const char* objectDirectory, char* out, size_t len) {
  int n = std::snprintf(out, len, "%s%s", objectDirectory, kLoginLockName);
  return n > 0 && static_cast<size_t>(n) < len;
}
// The row's file `level` (0: login.lock itself, else login.lock.<level>).
inline bool loginLockFilePath(const char* objectDirectory, int level, char* out, size_t len) {
  int n = level == 0 ? std::snprintf(out, len, "%s%s", objectDirectory, kLoginLockName)
                     : std::snprintf(out, len, "%s%s.%d", objectDirectory, kLoginLockName, level);
  return n > 0 && static_cast<size_t>(n) < len;
}

}  // namespace qiv
