// The typed values of a raw request on the command line, as qivctl call and
// qivctl --remote call take them: TYPE:OFFSET=VALUE with TYPE u8, u16, u32
// (VALUE a number that fits, negative in two's complement) or str (VALUE and
// its terminating NUL). A field lies wholly in the argument area (524 to
// 9999); anything else is refused, with the same words in both programs.
#pragma once

#include <cstdint>
#include <vector>

namespace qiv::cli {

struct CallField {
  uint32_t offset = 0;         // kOffArgs to kRequestBlockSize - bytes.size()
  std::vector<uint8_t> bytes;  // little-endian for the numbers
};

// Null with *out filled when `arg` is a field; else what is wrong with it
// (the message that goes before the argument in the program's error).
const char* parseCallField(const char* arg, CallField* out);

}  // namespace qiv::cli
