// One argument of a Windows command line. A Windows process gets its
// arguments as one line of text, which its C runtime splits again
// (CommandLineToArgvW's rules: blanks part arguments, "..." groups them,
// backslashes are plain unless a run of them ends at a quote); a program that
// starts another one on Windows (qivctl --remote handing over to
// qivctl-remote, the bridge starting its session workers) must write each
// argument so that the split gives it back exactly. Plain text on every
// platform; the bytes of UTF-8 characters are never a blank, a quote or a
// backslash, so UTF-8 text is quoted as it is.
#pragma once

#include <string>

namespace qiv::cli {

// `arg` as it is when it needs no quotes (not empty, no blank, tab, newline
// or quote), else in quotes with the backslashes and quotes that the split
// turns back into `arg`.
std::string quotedArgument(const std::string& arg);

}  // namespace qiv::cli
