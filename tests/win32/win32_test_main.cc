// Test main of the Windows tests. A crash ends the process at once with exit
// code 70 (no debugger, no dialog, no code that wine may report wrongly), and
// each test process gets an object namespace of its own, which the programs it
// starts inherit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

constexpr UINT kCrashExitCode = 70;

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "test crashed: exception 0x%08lx\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kCrashExitCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(onCrash);
  char ns[64];
  std::snprintf(ns, sizeof ns, "w32test%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  SetEnvironmentVariableA("QIV_NAMESPACE", ns);
  _putenv_s("QIV_NAMESPACE", ns);  // the C runtime's copy, read by the platform layer
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
