// qivserverd: the server core without a user interface, in the foreground.
// It prints one line when it is ready to serve and nothing per request.
// With --replay it first asks the simulated device library to play a
// recording as its cards (app/replay_request.h), and says what it plays.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/channel/card_books.h"
#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "core/channel/stop_request.h"
#include "core/devicelib/devicelib.h"
#include "core/streams/streams.h"
#include "app/replay_request.h"
#include "devsim/replay_entry.h"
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

#ifdef _WIN32
// Stop requests: Ctrl-C and Ctrl-Break, counted by the console control
// handler (which Windows runs on a thread of its own) and announced by an
// event the main thread waits on. Closing the console or ending the user's
// session is left to the default handling, which ends the process.
volatile LONG g_stopRequests = 0;
HANDLE g_stopEvent = nullptr;
BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  InterlockedIncrement(&g_stopRequests);
  SetEvent(g_stopEvent);
  return TRUE;
}
// Before any thread starts; false when the handler can't be installed.
bool prepareStopRequests() {
  g_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return g_stopEvent != nullptr;
}
bool catchStopRequests() { return SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0; }
// A stop request from another program (core/channel/stop_request.h): it
// stops the server only while no client holds a card open.
volatile LONG g_stopAsked = 0;
void onStopAsked(void*) {
  InterlockedExchange(&g_stopAsked, 1);
  SetEvent(g_stopEvent);
}
bool catchStopAsked() { return qiv::startStopRequests(onStopAsked, nullptr); }
bool takeStopAsked() { return InterlockedExchange(&g_stopAsked, 0) != 0; }
// Waits until more than `handled` stop requests came, or another program
// asked; returns the count of stop requests.
int waitStopRequests(int handled) {
  while (InterlockedCompareExchange(&g_stopRequests, 0, 0) == handled &&
         InterlockedCompareExchange(&g_stopAsked, 0, 0) == 0)
    WaitForSingleObject(g_stopEvent, INFINITE);
  return static_cast<int>(InterlockedCompareExchange(&g_stopRequests, 0, 0));
}
// Session and stream threads end with the process, without DLL clean-up.
[[noreturn]] void endProcess(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}
#else
// Counted by the handler, which runs only on the main thread: every other
// thread is started with SIGINT and SIGTERM blocked, and the main thread
// unblocks them only inside sigsuspend, so no signal slips in between the
// check and the wait.
volatile sig_atomic_t g_stopRequests = 0;
void onStopSignal(int) { g_stopRequests = g_stopRequests + 1; }
sigset_t g_waitMask;
bool prepareStopRequests() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &g_waitMask);
  sigdelset(&g_waitMask, SIGINT);
  sigdelset(&g_waitMask, SIGTERM);
  return true;
}
bool catchStopRequests() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}
int waitStopRequests(int handled) {
  while (g_stopRequests == handled) sigsuspend(&g_waitMask);
  return g_stopRequests;
}
// Stop requests from other programs are taken on Windows only.
bool catchStopAsked() { return true; }
bool takeStopAsked() { return false; }
[[noreturn]] void endProcess(int code) { _exit(code); }  // session and stream threads end with the process
#endif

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
               "usage: qivserverd [--help] [--version] [--replay FILE [--speed X | --as-fast] [--loop]]\n"
               "Serves the interface cards of this machine to its client programs.\n"
               "Runs in the foreground; stop it with Ctrl-C or SIGTERM (asked twice while\n"
               "a client holds a card open).\n"
               "--replay FILE: the simulated device library plays the recording FILE (pcapng,\n"
               "as qivctl record writes it) as its cards: at the recorded pace, X times it\n"
               "(--speed), or as fast as it is read (--as-fast); once, or again and again (--loop).\n"
#ifdef _WIN32
               "'qivctl stop' asks it to stop; it refuses while a client holds a card open.\n"
#endif
               );
}

}  // namespace

int main(int argc, char** argv) {
  qiv::app::ReplayOptions replay;
  bool speedGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("qivserverd %s\n", kVersion);
      return 0;
    }
    if (!std::strcmp(argv[i], "--replay") && i + 1 < argc) {
      replay.file = argv[++i];
      continue;
    }
    if (!std::strcmp(argv[i], "--speed") && i + 1 < argc) {
      if (!qiv::devsim::parseReplaySpeed(argv[++i], &replay.speed)) {
        std::fprintf(stderr, "qivserverd: bad --speed %s (a factor from 0.001 to 1000)\n", argv[i]);
        return 2;
      }
      speedGiven = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--as-fast")) {
      replay.asFast = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--loop")) {
      replay.loop = true;
      continue;
    }
    std::fprintf(stderr, "qivserverd: %s %s\n",
                 !std::strcmp(argv[i], "--replay") || !std::strcmp(argv[i], "--speed") ? "missing value of"
                                                                                       : "unknown option",
                 argv[i]);
    usage(stderr);
    return 2;
  }
  if (replay.file.empty() && (speedGiven || replay.asFast || replay.loop)) {
    std::fprintf(stderr, "qivserverd: --speed, --as-fast and --loop go with --replay FILE\n");
    return 2;
  }
  if (speedGiven && replay.asFast) {
    std::fprintf(stderr, "qivserverd: give one of --speed and --as-fast\n");
    return 2;
  }
#ifdef _WIN32
  setvbuf(stdout, nullptr, _IONBF, 0);  // the C runtime has no line buffering
#else
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Rings (up to 1 MiB each) come and go with every client: keep them in
  // mappings of their own, given back whole when freed, rather than let the
  // heap's moving threshold pull them in, where freed rings fragment it and
  // resident memory creeps up over a long run.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif

  // Before any thread starts (the device library may start its own), so all
  // of them inherit the blocked stop signals.
  if (!prepareStopRequests()) {
    std::fprintf(stderr, "qivserverd: cannot prepare for stop requests\n");
    return 1;
  }

  char err[1024];
  if (!qiv::port::checkObjectDirectory(err, sizeof err)) {
    std::fprintf(stderr, "qivserverd: %s\n", err);
    return 1;
  }
  if (!qiv::bindDeviceLibrary(nullptr, err, sizeof err)) {
    std::fprintf(stderr, "qivserverd: %s\n", err);
    return 1;
  }
  // Before any call of the library: it reads its configuration at the first.
  std::string playing;
  if (!replay.file.empty() && !qiv::app::requestReplay(replay, &playing)) {
    std::fprintf(stderr, "qivserverd: %s\n", playing.c_str());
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

  if (!catchStopRequests() || !catchStopAsked()) {
    std::fprintf(stderr, "qivserverd: cannot catch stop requests\n");
    return 1;
  }

  std::printf("qivserverd %s ready: pid %u, device library %s\n", kVersion,
              qiv::port::currentProcessId(), qiv::deviceLibraryPath());
  // What the replay plays, a line each, after the one line a waiting program looks for.
  if (!playing.empty()) {
    size_t at = 0;
    while (at <= playing.size()) {
      size_t eol = playing.find('\n', at);
      if (eol == std::string::npos) eol = playing.size();
      std::printf("qivserverd: replay: %s\n", playing.substr(at, eol - at).c_str());
      at = eol + 1;
    }
  }

  int handled = 0;
  for (;;) {
    const int before = handled;
    handled = waitStopRequests(handled);
    int open = openCardCount();
    if (takeStopAsked()) {
      if (open == 0) {
        std::printf("qivserverd: asked to stop by another program\n");
        qiv::acceptStopRequest();
        break;
      }
      std::fprintf(stderr, "qivserverd: asked to stop by another program; refused: %d card-open record%s held by clients\n",
                   open, open == 1 ? "" : "s");
      qiv::refuseStopRequest();
    }
    if (handled == before) continue;  // only the request of another program
    if (open > 0 && handled < 2) {
      std::fprintf(stderr,
                   "qivserverd: %d card-open record%s held by clients; signal again to stop anyway\n",
                   open, open == 1 ? "" : "s");
      continue;
    }
    break;
  }
#ifdef _WIN32
  // Windows: the device closes its cards and the process ends; the system
  // closes every handle the server held, and a kernel object ends with its
  // last handle. (The clean stop below is not used here: a stop request can't
  // be delivered to the server under the test machine's wine, so it would run
  // untested.)
  closeOpenCards();
  bool clean = true;
#else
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
  // A thread that has just said it ended (a session, the broker) may still be
  // inside its last call on an event closed above: that call removes the
  // event, so let it finish before the process ends.
  if (clean && !qiv::port::waitClosedObjectsGone(kStopWaitMs)) {
    std::fprintf(stderr, "qivserverd: a thread is still inside a call on a closed object\n");
    clean = false;
  }
#endif
  std::printf("qivserverd stopped\n");
  std::fflush(stdout);
#ifdef QIV_LEAK_CHECK
  // Everything the server made has been given back: whatever is still
  // allocated and unreachable now is a leak.
  if (clean) __lsan_do_leak_check();
#endif
  // The device library's own threads may still run: no static destructors.
  endProcess(clean ? 0 : 1);
}
