// The status block's reader and the stop requester: see server_status.h.
#include "client/server_status.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "core/channel/channel_names.h"
#include "port/port.h"

namespace qiv {
namespace {

std::atomic<uint32_t>& seqOf(StatusBlock* b) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(&b->seq);
}

void closeAll(port::Handle* handles, int n) {
  for (int i = 0; i < n; ++i) {
    if (handles[i] != port::kNullHandle) port::closeHandle(handles[i]);
    handles[i] = port::kNullHandle;
  }
}

}  // namespace

bool readStatus(StatusBlock* out) {
  port::Handle m = port::createMapping(kStatusBlockName, sizeof(StatusBlock));
  void* view = m ? port::mapView(m) : nullptr;
  if (view == nullptr) {
    if (m) port::closeHandle(m);
    return false;
  }
  auto* live = static_cast<StatusBlock*>(view);
  bool ok = false;
  for (int tries = 0; tries < 1000 && !ok; ++tries) {
    if (tries > 0) std::this_thread::yield();  // let a preempted publisher finish
    uint32_t s1 = seqOf(live).load(std::memory_order_acquire);
    if (s1 & 1) continue;
    std::memcpy(out, live, sizeof *out);
    std::atomic_thread_fence(std::memory_order_acquire);
    ok = seqOf(live).load(std::memory_order_relaxed) == s1 && out->magic == kStatusMagic;
    if (out->magic != kStatusMagic) break;  // never published
  }
  port::unmapView(view);
  port::closeHandle(m);
  if (ok && out->version < 2) {  // an older server: nothing of its own past its 16408 bytes
    out->resumedSessions = 0;
    out->reserved2 = 0;
    std::memset(out->sessionResumed, 0, sizeof out->sessionResumed);
  }
  if (ok && out->version < 3) {  // nothing of its own past its 16672 bytes
    std::memset(out->streamRecords, 0, sizeof out->streamRecords);
    std::memset(out->subscriptionFiltered, 0, sizeof out->subscriptionFiltered);
    std::memset(out->subscriptionFilters, 0, sizeof out->subscriptionFilters);
  }
  return ok;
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
