// Compiled into every Windows test program that uses the test support: a
// crash ends the process at once with exit code 70, without a debugger or a
// dialog, since wine's own crash exit codes can't be relied on. And once
// every test has run and reported, the process ends with 0 or 1 right away,
// as the server does: detached session and stream threads end with it, and
// never meet the static destructors of a normal exit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "test crashed: exception 0x%08lx\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 70);
  return EXCEPTION_EXECUTE_HANDLER;
}

class EndAfterReport : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), unit.Passed() ? 0 : 1);
  }
};

struct CrashExit {
  CrashExit() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndAfterReport);
  }
} g_crashExit;

}  // namespace
