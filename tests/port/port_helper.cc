// The peer process of the multi-process tests. Each command plays one side of
// a test; the exit status tells the test what went wrong (0: all well).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>

#include "port/port.h"

using namespace qiv::port;

namespace {

constexpr int kLimitMs = 10000;

// Blocks until the test kills us.
[[noreturn]] void hang() {
  for (;;) pause();
}

// signal EVENT: opens the event and sets it.
int cmdSignal(char** a) {
  Handle e = createEvent(a[0]);
  return e != kNullHandle && setEvent(e) ? 0 : 1;
}

// echo REQ ACK N: answers N requests, one at a time.
int cmdEcho(char** a) {
  Handle req = createEvent(a[0]), ack = createEvent(a[1]);
  long n = atol(a[2]);
  if (req == kNullHandle || ack == kNullHandle) return 1;
  for (long i = 0; i < n; ++i) {
    if (waitEvent(req, kLimitMs) != kWaitSignalled) return 2;
    setEvent(ack);
  }
  return 0;
}

// hold EVENT MAPPING READY: leaves the event signalled and the mapping filled
// with 0xAB, reports READY and waits to be killed.
int cmdHold(char** a) {
  Handle e = createEvent(a[0]), m = createMapping(a[1], 4096), ready = createEvent(a[2]);
  void* v = m != kNullHandle ? mapView(m) : nullptr;
  if (e == kNullHandle || v == nullptr || ready == kNullHandle || !setEvent(e)) return 1;
  memset(v, 0xAB, 4096);
  setEvent(ready);
  hang();
}

// map MAPPING ACK: checks the test's mark at byte 9999, leaves its own at 0.
int cmdMap(char** a) {
  Handle m = createMapping(a[0], 4), ack = createEvent(a[1]);
  auto* v = static_cast<uint8_t*>(m != kNullHandle ? mapView(m) : nullptr);
  if (v == nullptr || ack == kNullHandle) return 1;
  if (v[9999] != 0x5A) return 2;
  v[0] = 0xC3;
  setEvent(ack);
  return unmapView(v) && closeHandle(m) ? 0 : 3;
}

// give MAPPING READY: gives two unnamed events to the parent and writes their
// values into the mapping; waits for the first, answers on the second.
int cmdGive(char** a) {
  Handle m = createMapping(a[0], 16), ready = createEvent(a[1]);
  auto* v = static_cast<uint32_t*>(m != kNullHandle ? mapView(m) : nullptr);
  Handle toChild = createEvent(nullptr), toParent = createEvent(nullptr);
  if (v == nullptr || ready == kNullHandle || toChild == kNullHandle || toParent == kNullHandle)
    return 1;
  uint32_t parent = static_cast<uint32_t>(getppid());
  v[0] = giveEvent(toChild, parent);
  v[1] = giveEvent(toParent, parent);
  if (v[0] == kNullHandle || v[1] == kNullHandle) return 2;
  setEvent(ready);
  if (waitEvent(toChild, kLimitMs) != kWaitSignalled) return 3;
  setEvent(toParent);
  // The parent's copies outlive ours.
  return closeHandle(toChild) && closeHandle(toParent) ? 0 : 4;
}

// givehang MAPPING READY: gives the parent one unnamed event and makes a second
// it does not give, writes the gift's value into the mapping, reports READY and
// waits to be killed.
int cmdGiveHang(char** a) {
  Handle m = createMapping(a[0], 16), ready = createEvent(a[1]);
  auto* v = static_cast<uint32_t*>(m != kNullHandle ? mapView(m) : nullptr);
  Handle given = createEvent(nullptr), kept = createEvent(nullptr);
  if (v == nullptr || ready == kNullHandle || given == kNullHandle || kept == kNullHandle) return 1;
  v[0] = giveEvent(given, static_cast<uint32_t>(getppid()));
  if (v[0] == kNullHandle) return 2;
  setEvent(ready);
  hang();
}

// run NAME READY: takes the running mutex, which nobody may hold yet, reports
// READY and waits to be killed.
int cmdRun(char** a) {
  bool held = true;
  Handle r = createRunningMutex(a[0], &held), ready = createEvent(a[1]);
  if (r == kNullHandle || ready == kNullHandle || held) return 1;
  setEvent(ready);
  hang();
}

// leak READY: makes an unnamed event and an inbox, reports READY and waits to
// be killed, leaving both behind.
int cmdLeak(char** a) {
  Handle ready = createEvent(a[0]);
  if (createEvent(nullptr) == kNullHandle || !acceptGivenEvents() || ready == kNullHandle) return 1;
  setEvent(ready);
  hang();
}

// fresh: makes one unnamed event, which sweeps up what ended processes left.
int cmdFresh(char**) { return createEvent(nullptr) != kNullHandle ? 0 : 1; }

// place DIR: 0 when the object directory is DIR and objects are made there,
// 2 when the directory is elsewhere, 3 when it is refused and no object can be
// made either (4: refused without a reason, or made all the same).
int cmdPlace(char** a) {
  char why[1024];
  bool ok = checkObjectDirectory(why, sizeof why);
  fprintf(stderr, "port_helper: object directory %s%s%s\n", objectDirectory(), ok ? "" : ": ", why);
  if (strcmp(objectDirectory(), a[0]) != 0) return 2;
  Handle e = createEvent("place");
  if (!ok) return e == kNullHandle && why[0] != '\0' ? 3 : 4;
  char path[1200];
  snprintf(path, sizeof path, "%splace", a[0]);
  bool there = e != kNullHandle && access(path, F_OK) == 0;
  closeHandle(e);
  return there ? 0 : 5;
}

// flock NAME READY: locks the file of object NAME (making it, empty, when
// missing) as a stray process would, reports READY and waits to be killed.
int cmdFlock(char** a) {
  Handle ready = createEvent(a[1]);
  char path[1200];
  snprintf(path, sizeof path, "%s%s", objectDirectory(), a[0]);
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0 || ready == kNullHandle) return 1;
  setEvent(ready);
  hang();
}

// stopinside NAME READY: creates the event NAME and stops itself (SIGSTOP)
// inside that create-or-open, with the object's lock held, after reporting
// READY; once continued, closes it and ends (0).
const char* g_stopAt = nullptr;
Handle g_stopReady = kNullHandle;
void stopInside(const char* objName) {
  if (g_stopAt == nullptr || strcmp(objName, g_stopAt) != 0) return;
  g_stopAt = nullptr;
  setEvent(g_stopReady);
  raise(SIGSTOP);
}

int cmdStopInside(char** a) {
  g_stopReady = createEvent(a[1]);
  if (g_stopReady == kNullHandle) return 1;
  g_stopAt = a[0];
  setObjectSetUpHook(stopInside);
  Handle e = createEvent(a[0]);
  return e != kNullHandle && closeHandle(e) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int args;
    int (*run)(char**);
  };
  static const Command kCommands[] = {{"signal", 1, cmdSignal}, {"echo", 3, cmdEcho},
                                      {"hold", 3, cmdHold},     {"map", 2, cmdMap},
                                      {"give", 2, cmdGive},     {"run", 2, cmdRun},
                                      {"givehang", 2, cmdGiveHang},
                                      {"leak", 1, cmdLeak},     {"fresh", 0, cmdFresh},
                                      {"place", 1, cmdPlace},   {"flock", 2, cmdFlock},
                                      {"stopinside", 2, cmdStopInside}};
  for (const Command& c : kCommands)
    if (argc == c.args + 2 && strcmp(argv[1], c.name) == 0) return c.run(argv + 2);
  fprintf(stderr, "port_helper: unknown command\n");
  return 100;
}
