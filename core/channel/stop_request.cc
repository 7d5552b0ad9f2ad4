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

}  // namespace qiv
