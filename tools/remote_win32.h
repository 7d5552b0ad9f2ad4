// qivctl --remote on Windows, which has no exec: qivctl-remote runs as a
// child of qivctl, on the same console and standard handles, with qivctl's
// own arguments less --remote (--json first when given, as on Linux), and
// qivctl ends with its exit code. Ctrl-C and Ctrl-Break go to the child
// alone: qivctl ignores them once the child runs, and waits for it.
#pragma once

#include <string>

namespace qiv::tools {

// Runs `program` (a path without ".exe") so, and gives its exit code; false
// when it cannot be started.
bool runRemoteProgram(const std::string& program, bool json, int* exitCode);

}  // namespace qiv::tools
