// qivstallserver: a server that takes logins and never answers them, for the
// resume tests. It runs as qivserverd does (the running mutex, the broker,
// the status block, the simulated device library) but every session stops
// right before it would answer its login: it prints "holding login PID" and
// waits until the server is killed. So a test knows for certain that a
// server took a client's login and that no answer will ever come from it.
// Prints "qivstallserver ready: pid N" once it serves.
#include <cstdio>

#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "core/devicelib/devicelib.h"
#include "port/port.h"

namespace {

qiv::port::Handle g_never = qiv::port::kNullHandle;  // never set

void holdLogin(qiv::LoginStep step, uint32_t clientPid) {
  if (step != qiv::LoginStep::Answer) return;
  std::printf("holding login %u\n", clientPid);
  std::fflush(stdout);
  for (;;) qiv::port::waitEvent(g_never, qiv::port::kInfinite);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char err[1024];
  g_never = qiv::port::createEvent(nullptr);
  if (g_never == qiv::port::kNullHandle || !qiv::bindDeviceLibrary(nullptr, err, sizeof err)) {
    std::fprintf(stderr, "qivstallserver: cannot start\n");
    return 1;
  }
  bool alreadyHeld = false;
  qiv::port::Handle running = qiv::port::createRunningMutex(qiv::kServerRunningMutexName, &alreadyHeld);
  if (running == qiv::port::kNullHandle || alreadyHeld) {
    std::fprintf(stderr, "qivstallserver: another server is running\n");
    return 1;
  }
  qiv::setLoginStepHook(holdLogin);
  if (!qiv::startConnectionBroker(err, sizeof err) || !qiv::startStatusPublisher()) {
    std::fprintf(stderr, "qivstallserver: %s\n", err);
    return 1;
  }
  std::printf("qivstallserver ready: pid %u\n", qiv::port::currentProcessId());
  for (;;) qiv::port::waitEvent(g_never, qiv::port::kInfinite);
}
