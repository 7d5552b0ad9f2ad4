// qivserverd: the server core without a user interface, in the foreground.
// It prints one line when it is ready to serve and nothing per request.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/channel/card_books.h"
#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/streams.h"
#include "port/port.h"

#if defined(__SANITIZE_ADDRESS__)
#define QIV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIV_LEAK_CHECK 1
#endif
#endif
#ifdef QIV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// How long a clean stop waits for the sessions, the stream threads and the
// status publisher to end.
constexpr int kStopWaitMs = 10000;

constexpr const char* kVersion = "1.26";

// Counted by the handler, which runs only on the main thread: every other
// thread is started with SIGINT and SIGTERM blocked, and the main thread
// unblocks them only inside sigsuspend, so no signal slips in between the
// check and the wait.
volatile sig_atomic_t g_stopRequests = 0;
void onStopSignal(int) { g_stopRequests = g_stopRequests + 1; }

int openCardCount() {
  int n = 0;
  for (int i = 0; i < qiv::kCardOpenRecords; ++i) {
    qiv::CardOpenView v = qiv::readCardRecord(i);
    if (v.magic == qiv::SLOT_FREE) break;
    n += v.magic == qiv::SLOT_USED;
  }
  return n;
}

// Closes every card still open in the device library; holds cardMutex so no
// session opens or closes one meanwhile.
void closeOpenCards() {
  qiv::port::lockMutex(qiv::cardMutex, qiv::port::kInfinite);
  for (uint16_t card = 0; card < qiv::kCardCount; ++card) {
    if (qiv::cardOpenCount[card].load() != 0) {
      qiv::device(qiv::ORD_CARD_CLOSE, card);
      qiv::dropCardStreams(card);
    }
  }
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qivserverd [--help] [--version]\n"
               "Serves the interface cards of this machine to its client programs.\n"
               "Runs in the foreground; stop it with Ctrl-C or SIGTERM (asked twice while\n"
               "a client holds a card open).\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("qivserverd %s\n", kVersion);
      return 0;
    }
    std::fprintf(stderr, "qivserverd: unknown option %s\n", argv[i]);
    usage(stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Rings (up to 1 MiB each) come and go with every client: keep them in
  // mappings of their own, given back whole when freed, rather than let the
  // heap's moving threshold pull them in, where freed rings fragment it and
  // resident memory creeps up over a long run.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);

  // Before any thread starts (the device library may start its own), so all
  // of them inherit the blocked stop signals.
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);

  char err[1024];
  if (!qiv::port::checkObjectDirectory(err, sizeof err)) {
    std::fprintf(stderr, "qivserverd: %s\n", err);
    return 1;
  }
  if (!qiv::bindDeviceLibrary(nullptr, err, sizeof err)) {
    std::fprintf(stderr, "qivserverd: %s\n", err);
    return 1;
  }
  bool alreadyHeld = false;
  qiv::port::Handle running = qiv::port::createRunningMutex(qiv::kServerRunningMutexName, &alreadyHeld);
  if (running == qiv::port::kNullHandle) {
    std::fprintf(stderr, "qivserverd: cannot create the server-running mutex\n");
    return 1;
  }
  if (alreadyHeld) {
    std::fprintf(stderr, "qivserverd: another server is running\n");
    return 1;
  }
  if (!qiv::startConnectionBroker(err, sizeof err)) {
    std::fprintf(stderr, "qivserverd: %s\n", err);
    return 1;
  }

  if (!qiv::startStatusPublisher()) {
    std::fprintf(stderr, "qivserverd: cannot publish the status block\n");
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::printf("qivserverd %s ready: pid %u, device library %s\n", kVersion,
              qiv::port::currentProcessId(), qiv::deviceLibraryPath());

  int handled = 0;
  for (;;) {
    while (g_stopRequests == handled) sigsuspend(&waitMask);
    handled = g_stopRequests;
    int open = openCardCount();
    if (open > 0 && handled < 2) {
      std::fprintf(stderr,
                   "qivserverd: %d card-open record%s held by clients; signal again to stop anyway\n",
                   open, open == 1 ? "" : "s");
      continue;
    }
    break;
  }
  // A clean stop: every session releases what its client holds, then the
  // server closes what it made. Only the running mutex's lock file stays.
  // The publisher first: it reads the books (and the inbox) that the stop
  // takes apart.
  bool clean = qiv::stopStatusPublisher(kStopWaitMs) && qiv::stopConnectionBroker(kStopWaitMs);
  if (!clean) {
    // A thread is stuck (in a device call): at least the device closes its cards.
    std::fprintf(stderr, "qivserverd: a session or stream did not end; closing the cards anyway\n");
    closeOpenCards();
  }
  qiv::port::closeHandle(running);
  std::printf("qivserverd stopped\n");
  std::fflush(stdout);
#ifdef QIV_LEAK_CHECK
  // Everything the server made has been given back: whatever is still
  // allocated and unreachable now is a leak.
  if (clean) __lsan_do_leak_check();
#endif
  // The device library's own threads may still run: no static destructors.
  _exit(clean ? 0 : 1);
}
