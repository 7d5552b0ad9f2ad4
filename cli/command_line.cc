// Quoting one argument of a Windows command line (command_line.h): inside
// quotes, a run of n backslashes stands for itself unless a quote follows it;
// before a quote it is doubled and the quote escaped (2n + 1), and before
// the closing quote doubled (2n).
#include "cli/command_line.h"

namespace qiv::cli {

std::string quotedArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace qiv::cli
