// One argument of a Windows command line: written so that the system's
// parsing gives it back exactly (on Windows checked with CommandLineToArgvW
// itself, on Linux against the written forms).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#endif

namespace qiv::cli {
namespace {

struct Case {
  const char* arg;
  const char* written;
};
const Case kCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"C:\\Program Files\\QIVServer\\", "\"C:\\Program Files\\QIVServer\\\\\""},  // the last backslash doubled
    {"C:\\no\\blank\\", "C:\\no\\blank\\"},                                      // no quotes: backslashes are plain
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote: doubled, and the quote escaped
    {"tab\there", "\"tab\there\""},
    {"\\\\server\\share", "\\\\server\\share"},
    {"caf\xc3\xa9 cr\xc3\xa8me", "\"caf\xc3\xa9 cr\xc3\xa8me\""},  // UTF-8 as it is
};

TEST(CommandLine, EachArgumentIsWrittenSoThatItComesBackWhole) {
  for (const Case& c : kCases) EXPECT_EQ(quotedArgument(c.arg), c.written) << c.arg;
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

TEST(CommandLine, WindowsReadsTheLineBackIntoTheSameArguments) {
  std::string line = "program.exe";
  std::vector<std::string> args;
  for (const Case& c : kCases) {
    line += " " + quotedArgument(c.arg);
    args.push_back(c.arg);
  }
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(widen(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << line;
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(argv[i + 1]), widen(args[i])) << args[i];
  LocalFree(argv);
}
#endif

}  // namespace
}  // namespace qiv::cli
