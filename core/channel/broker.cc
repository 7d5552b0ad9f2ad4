// The login broker and the client sessions.
//
// A session serves its client strictly one request at a time: it waits for
// REQ, serves the request in place in the shared block, and sets ACK. It ends
// on a request of type 0xFFFF, when its client process has gone, or when the
// server stops, and then releases every card, subscription and given event the
// client still holds.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/channel/card_books.h"
#include "core/channel/card_management.h"
#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "core/devicelib/devicelib.h"
#include "core/families/families.h"
#include "core/streams/streams.h"
#include "port/port.h"

namespace qiv {
namespace {

port::Handle g_loginReq, g_loginAck, g_loginMem;
std::atomic<uint32_t>* g_loginSlot;  // the LoginSlot: one 32-bit word

std::atomic<bool> g_ownProcessLogins{false};
std::atomic<LoginStepHook> g_loginStepHook{nullptr};

void loginStep(LoginStep step, uint32_t clientPid) {
  if (LoginStepHook hook = g_loginStepHook.load()) hook(step, clientPid);
}

// A clean stop: set once, then every session and the broker end at their next
// wake-up, and each one signals g_threadEnded on its way out.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_brokerRunning{false};
port::Handle g_threadEnded = port::kNullHandle;

// One entry per live session: the client's process id and start time, so a
// second login of the same process is refused and a reused id is noticed.
struct SessionEntry {
  std::atomic<uint32_t> pid;  // 0: free
  std::atomic<uint64_t> startTime;
  std::atomic<port::Handle> req;  // the session's REQ while it serves, so a stop can wake it
  std::atomic<bool> resumed;      // its client told it that it resumed here (type 0x0103)
};
SessionEntry g_sessions[kMaxSessions];
// Sessions that told this server they resumed, since the broker started.
std::atomic<uint32_t> g_resumedSessions{0};

// How often a waiting session looks whether its client still lives.
constexpr int kClientWatchMs = 500;

int reserveSession(uint32_t pid, uint64_t startTime) {
  for (int i = 0; i < kMaxSessions; ++i)
    if (g_sessions[i].pid.load() == pid) return -1;
  for (int i = 0; i < kMaxSessions; ++i) {
    uint32_t expected = 0;
    if (g_sessions[i].pid.compare_exchange_strong(expected, pid)) {
      g_sessions[i].startTime.store(startTime);
      return i;
    }
  }
  return -1;
}

void freeSession(uint32_t pid) {
  for (int i = 0; i < kMaxSessions; ++i) {
    if (g_sessions[i].pid.load() == pid) {
      g_sessions[i].req.store(port::kNullHandle);
      g_sessions[i].resumed.store(false);
      g_sessions[i].startTime.store(0);
      g_sessions[i].pid.store(0);
      break;
    }
  }
  port::setEvent(g_threadEnded);
}

void publishSessionReq(uint32_t pid, port::Handle req) {
  for (int i = 0; i < kMaxSessions; ++i)
    if (g_sessions[i].pid.load() == pid) g_sessions[i].req.store(req);
}

uint64_t sessionStartTime(uint32_t pid) {
  for (int i = 0; i < kMaxSessions; ++i)
    if (g_sessions[i].pid.load() == pid) return g_sessions[i].startTime.load();
  return 0;
}

// Answers the login of `clientPid`, but only while the LoginSlot still holds
// that pid: an answer that comes late (its client died inside its login, and
// the next client has written its own pid since) must neither overwrite the
// next client's pid nor wake it. False when the slot had moved on.
bool answerLogin(uint32_t clientPid, uint32_t value) {
  uint32_t expected = clientPid;
  if (!g_loginSlot->compare_exchange_strong(expected, value, std::memory_order_acq_rel))
    return false;
  port::setEvent(g_loginAck);
  return true;
}

// After a failed request: the device library's last error text, cut to 511
// characters. A library that gives no text leaves an empty one.
void fetchLastErrorText(char* lastErrorText) {
  const char* text = nullptr;
  device(ORD_LAST_ERROR_TEXT, addr(&text));
  size_t n = text != nullptr ? strnlen(text, kLastErrorTextSize - 1) : 0;
  if (n > 0) std::memcpy(lastErrorText, text, n);
  lastErrorText[n] = '\0';
}

// Type 0x0103: the client restored its session here after its server went
// away. Counted once per session; what the client says about the server it
// lost is for people and not kept.
int32_t noteSessionResumed(const RequestBlock& b, uint32_t clientPid) {
  if (b.subtype() != 0) return RES_UNKNOWN_REQUEST;
  for (SessionEntry& e : g_sessions) {
    if (e.pid.load() != clientPid) continue;
    if (!e.resumed.exchange(true)) g_resumedSessions.fetch_add(1);
    break;
  }
  return RES_OK;
}

void serveRequest(const RequestBlock& b, uint32_t clientPid, const char* lastErrorText,
                  bool* running) {
  uint16_t type = b.type();
  if (type == 0) {
    serveCardManagement(b, clientPid, lastErrorText);
  } else if (isFamilyType(type)) {
    serveFamilyRequest(b, clientPid);
  } else if (type == kTypeReadRecords) {
    serveReadRecordsRequest(b, clientPid);
  } else if (type == kTypeRingCapacity) {
    serveRingCapacityRequest(b, clientPid);
  } else if (type == kTypeMapRing) {
    serveMapRingRequest(b, clientPid);
  } else if (type == kTypeStreamFilter) {
    serveStreamFilterRequest(b, clientPid);
  } else if (type == kTypeSessionResumed) {
    b.setResult(noteSessionResumed(b, clientPid));
  } else if (type == kTypeServerClock) {
    serveServerClockRequest(b);
  } else if (type == kTypeEndSession) {
    *running = false;  // `result` is left as the client wrote it
  } else {
    b.setResult(RES_UNKNOWN_REQUEST);
  }
}

}  // namespace

bool startConnectionBroker(char* err, size_t errLen) {
  g_loginReq = port::createEvent(kLoginReqName);
  g_loginAck = port::createEvent(kLoginAckName);
  g_loginMem = port::createMapping(kLoginMemName, kLoginSlotSize);
  void* view = g_loginMem ? port::mapView(g_loginMem) : nullptr;
  if (!g_loginReq || !g_loginAck || !view) {
    // The usual cause is a directory of objects that is not safe: say so.
    if (port::checkObjectDirectory(err, errLen))
      std::snprintf(err, errLen, "cannot create the login channel objects");
    return false;
  }
  g_loginSlot = static_cast<std::atomic<uint32_t>*>(view);
  stampClock();  // the stamps' relation to the wall clock, taken once, now
  if (!streamsInit() || !cardBooksInit()) {
    std::snprintf(err, errLen, "cannot create the server's locks");
    return false;
  }
  port::acceptGivenEvents();
  if (g_threadEnded == port::kNullHandle) g_threadEnded = port::createEvent(nullptr);
  g_stopping.store(false);
  g_resumedSessions.store(0);
  g_brokerRunning.store(true);
  if (g_threadEnded == port::kNullHandle || !port::startThread(ConnectionBroker, 0)) {
    g_brokerRunning.store(false);
    std::snprintf(err, errLen, "cannot start the connection broker thread");
    return false;
  }
  return true;
}

bool stopConnectionBroker(int timeoutMs) {
  if (g_threadEnded == port::kNullHandle) return true;  // never started
  g_stopping.store(true);
  port::setEvent(g_loginReq);
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // Sessions wait for their REQ: wake each one (again, in case a session
    // was only starting when it was first woken).
    for (SessionEntry& e : g_sessions)
      if (port::Handle req = e.req.load()) port::setEvent(req);
    if (!g_brokerRunning.load() && liveSessionCount() == 0) break;
    uint64_t now = port::monotonicMs();
    if (now >= deadline) return false;  // a thread is stuck (in a device call): leave it all
    port::waitEvent(g_threadEnded, static_cast<int>(deadline - now < 100 ? deadline - now : 100));
  }
  // Every session has released its cards, subscriptions and gifts; what is
  // left are the server's own objects.
  bool streamsEnded = streamsShutdown(timeoutMs);
  sweepDepartedClients();
  port::stopAcceptingGivenEvents();
  port::unmapView(g_loginSlot);
  g_loginSlot = nullptr;
  port::closeHandle(g_loginMem);
  port::closeHandle(g_loginAck);
  port::closeHandle(g_loginReq);
  g_loginMem = g_loginAck = g_loginReq = port::kNullHandle;
  port::closeHandle(g_threadEnded);
  g_threadEnded = port::kNullHandle;
  // The clients' login locks: made by the clients, of no use without a server.
#ifndef _WIN32
  char path[kLoginLockPathSize];
  for (int level = 0; level < kLoginLockFileCount; ++level)
    if (loginLockFilePath(port::objectDirectory(), level, path, sizeof path)) unlink(path);
#endif
  return streamsEnded;
}

void ConnectionBroker(uintptr_t) {
  for (;;) {
    if (port::waitEvent(g_loginReq, port::kInfinite) != port::kWaitSignalled) continue;
    if (g_stopping.load()) break;
    uint32_t pid = g_loginSlot->load(std::memory_order_acquire);
    loginStep(LoginStep::Read, pid);
    // The server's own pid in the slot is an answer its client has not taken
    // yet (a second wake-up for a login already served): there is nobody to
    // answer, and overwriting it would take that client's answer away.
    if (pid == port::currentProcessId() && !g_ownProcessLogins.load()) continue;
    // A login is served only for a live process that has no session yet:
    // a second session would wait on the same channel as the first.
    uint64_t startTime = pid != 0 ? port::processStartTime(pid) : 0;
    if (startTime == 0 || reserveSession(pid, startTime) < 0) {
      answerLogin(pid, 0);
      continue;
    }
    if (!port::startThread(ClientSession, pid)) {
      freeSession(pid);
      answerLogin(pid, 0);
    }
    // Otherwise the new session answers the login itself.
  }
  g_brokerRunning.store(false);
  port::setEvent(g_threadEnded);
}

void ClientSession(uintptr_t arg) {
  const uint32_t clientPid = static_cast<uint32_t>(arg);
  const uint64_t clientStart = sessionStartTime(clientPid);
  char name[kChannelNameSize];
  channelObjectName(clientPid, kChannelReq, name);
  port::Handle req = port::createEvent(name);
  channelObjectName(clientPid, kChannelAck, name);
  port::Handle ack = port::createEvent(name);
  // The channel starts quiet: the client may still hold these objects from a
  // server that died, with a request it sent there still signalled (or an
  // answer it never took). Serving that request would put every answer of
  // this session one request behind. The block is made only after this: a
  // client takes its login answer as its own only once the server holds its
  // block, so no request of its can arrive before the events are quiet.
  while (req && port::waitEvent(req, 0) == port::kWaitSignalled) {}
  while (ack && port::waitEvent(ack, 0) == port::kWaitSignalled) {}
  channelObjectName(clientPid, kChannelMem, name);
  port::Handle mem = req && ack ? port::createMapping(name, kRequestBlockSize) : port::kNullHandle;
  void* view = mem ? port::mapView(mem) : nullptr;
  if (!req || !ack || !view) {
    // The login answer has only two values: this session cannot serve.
    if (view) port::unmapView(view);
    if (mem) port::closeHandle(mem);
    if (ack) port::closeHandle(ack);
    if (req) port::closeHandle(req);
    freeSession(clientPid);
    answerLogin(clientPid, 0);
    return;
  }
  const RequestBlock block{static_cast<uint8_t*>(view)};
  char lastErrorText[kLastErrorTextSize] = "";

  publishSessionReq(clientPid, req);
  loginStep(LoginStep::Answer, clientPid);
  // A client that gave up on this login (it died, or its wait ended) has let
  // the next client write the slot: nobody waits for this session.
  bool running = answerLogin(clientPid, port::currentProcessId());
  while (running) {
    port::WaitResult w = port::waitEvent(req, kClientWatchMs);
    if (g_stopping.load()) break;  // the server stops: end as if the client had gone
    if (w == port::kWaitTimeout) {
      // A client that died without ending its session: end it for it.
      if (port::processStartTime(clientPid) != clientStart) break;
      continue;
    }
    if (w != port::kWaitSignalled) break;
    serveRequest(block, clientPid, lastErrorText, &running);
    if (running && block.result() != RES_OK) fetchLastErrorText(lastErrorText);
    port::setEvent(ack);
  }

  closeAllCards(clientPid);
  // What the client holds on cards it never opened (on-demand subscriptions,
  // pass-through events), then every event it gave that nothing holds now.
  unsubscribeClient(clientPid);
  releaseLooseGifts(clientPid);
  publishSessionReq(clientPid, port::kNullHandle);
  port::unmapView(view);
  port::closeHandle(mem);
  port::closeHandle(ack);
  port::closeHandle(req);
  freeSession(clientPid);
}

void sweepDepartedClients() {
  // A client whose session ended while it still ran closes its own channel
  // objects; one that died first (or while no server ran) left them with
  // nobody holding them. So did the sessions of a server that was killed.
  port::sweepUnheldObjects("ZTQIVSVR_");
  port::sweepUnheldEvents();
}

void allowOwnProcessLogins(bool allow) { g_ownProcessLogins.store(allow); }

void setLoginStepHook(LoginStepHook hook) { g_loginStepHook.store(hook); }

int liveSessionCount() {
  int n = 0;
  for (const SessionEntry& s : g_sessions) n += s.pid.load() != 0;
  return n;
}

int liveSessionPids(uint32_t* out, int max, uint8_t* resumed) {
  int n = 0;
  for (const SessionEntry& s : g_sessions) {
    uint32_t pid = s.pid.load();
    if (pid == 0 || n >= max) continue;
    if (resumed != nullptr) resumed[n] = s.resumed.load() ? 1 : 0;
    out[n++] = pid;
  }
  return n;
}

uint32_t resumedSessionCount() { return g_resumedSessions.load(); }

}  // namespace qiv
