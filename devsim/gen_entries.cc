// Writes the source of the device library's entry points: one exported
// function DORUDI_N per ordinal of the server's ordinal list, taking exactly
// that ordinal's number of pointer-wide arguments and passing them to simCall.
#include <cstdio>

#include "core/devicelib/devicelib.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  FILE* f = std::fopen(argv[1], "w");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(f,
               "// Generated from the ordinal list by devsim/gen_entries.cc; do not edit.\n"
               "#include <cstdint>\n\n#include \"devsim/sim.h\"\n\n"
               "#define ENTRY extern \"C\" __attribute__((visibility(\"default\"))) int32_t\n\n");
  for (size_t i = 0; i < qiv::kDeviceOrdinalCount; ++i) {
    unsigned ord = qiv::kDeviceOrdinals[i].ordinal;
    int n = qiv::kDeviceOrdinals[i].argCount;
    if (n < 0 || n > qiv::kMaxDeviceArgs) {
      std::fprintf(stderr, "ordinal %u has %d arguments\n", ord, n);
      std::fclose(f);
      return 1;
    }
    std::fprintf(f, "ENTRY %s%u(", qiv::kDeviceEntryPrefix, ord);
    for (int k = 0; k < n; ++k) std::fprintf(f, "%suintptr_t a%d", k ? ", " : "", k);
    if (n == 0) {
      std::fprintf(f, ") { return qiv::devsim::simCall(%u, nullptr, 0); }\n", ord);
      continue;
    }
    std::fprintf(f, ") {\n  const uintptr_t a[] = {");
    for (int k = 0; k < n; ++k) std::fprintf(f, "%sa%d", k ? ", " : "", k);
    std::fprintf(f, "};\n  return qiv::devsim::simCall(%u, a, %d);\n}\n", ord, n);
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
