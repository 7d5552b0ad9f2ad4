#include "core/channel/stop_request.h"

#include "core/channel/channel.h"
#include "port/port.h"

namespace qiv {

namespace {

port::Handle g_request = port::kNullHandle;
port::Handle g_accepted = port::kNullHandle;
port::Handle g_refused = port::kNullHandle;
void (*g_onRequest)(void*) = nullptr;
void* g_context = nullptr;

void stopRequestThread(uintptr_t) {
  // Ends with the process.
  while (port::waitEvent(g_request, port::kInfinite) == port::kWaitSignalled) g_onRequest(g_context);
}

void closeAll(port::Handle* handles, int n) {
  for (int i = 0; i < n; ++i) {
    if (handles[i] != port::kNullHandle) port::closeHandle(handles[i]);
    handles[i] = port::kNullHandle;
  }
}

}  // namespace

bool startStopRequests(void (*onRequest)(void* context), void* context) {
  if (g_request != port::kNullHandle || onRequest == nullptr) return false;
  port::Handle made[3] = {port::createEvent(kStopRequestName), port::createEvent(kStopAcceptedName),
                          port::createEvent(kStopRefusedName)};
  if (made[0] == port::kNullHandle || made[1] == port::kNullHandle || made[2] == port::kNullHandle) {
    closeAll(made, 3);
    return false;
  }
  // Answers that a requester of an earlier server left untaken mean nothing now.
  port::waitEvent(made[1], 0);
  port::waitEvent(made[2], 0);
  g_onRequest = onRequest;
  g_context = context;
  g_request = made[0];
  g_accepted = made[1];
  g_refused = made[2];
  if (!port::startThread(stopRequestThread, 0)) {
    closeAll(made, 3);
    g_request = g_accepted = g_refused = port::kNullHandle;
    return false;
  }
  return true;
}

void acceptStopRequest() {
  if (g_accepted != port::kNullHandle) port::setEvent(g_accepted);
}

void refuseStopRequest() {
  if (g_refused != port::kNullHandle) port::setEvent(g_refused);
}

StopAnswer requestServerStop(int answerMs, int endMs, uint32_t* serverPid) {
  uint32_t pid = 0;
  if (serverPid != nullptr) *serverPid = 0;
  if (!port::runningMutexHeld(kServerRunningMutexName, &pid)) return StopAnswer::kNoServer;
  if (serverPid != nullptr) *serverPid = pid;
  // The server has ended when its process has; when the process is not known,
  // when the running mutex is gone.
  const uint64_t start = pid != 0 ? port::processStartTime(pid) : 0;
  auto ended = [&] {
    if (start != 0) return port::processStartTime(pid) != start;
    return !port::runningMutexHeld(kServerRunningMutexName, nullptr);
  };

  port::Handle events[3] = {port::createEvent(kStopRequestName), port::createEvent(kStopAcceptedName),
                            port::createEvent(kStopRefusedName)};
  if (events[0] == port::kNullHandle || events[1] == port::kNullHandle || events[2] == port::kNullHandle) {
    closeAll(events, 3);
    return StopAnswer::kFailed;
  }
  const port::Handle request = events[0], accepted = events[1], refused = events[2];
  // Answers nobody took (a requester that gave up) are not ours.
  port::waitEvent(accepted, 0);
  port::waitEvent(refused, 0);
  port::setEvent(request);

  StopAnswer answer = StopAnswer::kNoAnswer;
  bool taken = false;
  uint64_t deadline = port::monotonicMs() + static_cast<uint64_t>(answerMs > 0 ? answerMs : 0);
  for (;;) {
    if (port::waitEvent(refused, 0) == port::kWaitSignalled) {
      answer = StopAnswer::kRefused;
      break;
    }
    // The desktop program gives up its running mutex before its clean stop:
    // a server without it is ending.
    if (port::waitEvent(accepted, 20) == port::kWaitSignalled || ended() ||
        !port::runningMutexHeld(kServerRunningMutexName, nullptr)) {
      taken = true;
      break;
    }
    if (port::monotonicMs() >= deadline) break;
  }
  if (taken) {
    answer = StopAnswer::kStopped;
    deadline = port::monotonicMs() + static_cast<uint64_t>(endMs > 0 ? endMs : 0);
    while (!ended()) {
      if (port::monotonicMs() >= deadline) {
        answer = StopAnswer::kNotEnded;
        break;
      }
      port::waitEvent(accepted, 50);
    }
  } else if (answer == StopAnswer::kNoAnswer) {
    port::waitEvent(request, 0);  // withdrawn: a later server must not take it
  }
  closeAll(events, 3);
  return answer;
}

}  // namespace qiv
