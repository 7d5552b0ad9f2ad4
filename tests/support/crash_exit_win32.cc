// Compiled into every Windows test program that uses the test support: a
// crash ends the process at once with exit code 70, without a debugger or a
// dialog, since wine's own crash exit codes can't be relied on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "test crashed: exception 0x%08lx\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 70);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct CrashExit {
  CrashExit() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
  }
} g_crashExit;

}  // namespace
