// Writes the seed corpus of the capture reader's fuzz target into a folder:
// a few valid recordings made by the test writer (both byte orders, several
// streams and kinds, drop counts, overflow marks, statistics, blocks and
// options the reader passes over, other time resolutions).
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pcapng_builder.h"

namespace {

using qiv::test::PcapngBuilder;
using qiv::test::simRecord;

constexpr uint64_t kT0 = 1767225600ull * 1000000000ull;

bool write(const std::string& dir, const char* name, const PcapngBuilder& b) { return b.write(dir + "/" + name); }

PcapngBuilder twoStreams(bool big) {
  PcapngBuilder b(big);
  uint32_t a = b.interface(0, 16, 0, 1);
  uint32_t c = b.interface(0, 16, 0, 4);
  for (uint32_t i = 0; i < 6; ++i) {
    b.packet(a, kT0 + i * 1000000, simRecord(0, 0, 1, i + 1, i, i == 4), i == 4 ? 3 : -1);
    PcapngBuilder::Bytes opt;
    if (i == 2) b.option(opt, 1, "a comment");
    b.packet(c, kT0 + i * 1000000 + 500000, simRecord(0, 0, 4, i + 1, i), -1, opt);
  }
  b.statistics(a, kT0 + 7000000, 6, 3);
  b.statistics(c, kT0 + 7000000, 6, 0);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write(dir, "two-streams-le", twoStreams(false)) && write(dir, "two-streams-be", twoStreams(true));

  PcapngBuilder kinds;
  const uint32_t all[] = {1, 2, 3, 4, 5, 6, 7, 18, 20, 21};
  for (uint32_t k : all) {
    uint32_t i = kinds.interface(3, 255, 0, k);
    kinds.packet(i, kT0 + k, simRecord(3, 0, k, 1, 0));
  }
  kinds.block(0x00000BAD, PcapngBuilder::Bytes(16, 0x42));  // a custom block
  kinds.block(0x00000004, PcapngBuilder::Bytes{0, 0, 0, 0});  // a name resolution block, empty
  ok = ok && write(dir, "every-kind", kinds);

  PcapngBuilder resolutions;
  uint32_t us = resolutions.interface(1, 2, 0, 1, -1);
  uint32_t ms = resolutions.interface(1, 2, 0, 3, 3);
  resolutions.packet(us, 1767225600000000ull, simRecord(1, 0, 1, 1, 0));
  resolutions.packet(ms, 1767225600000ull, simRecord(1, 0, 3, 1, 0), 0);
  ok = ok && write(dir, "resolutions", resolutions);

  PcapngBuilder empty;
  empty.interface(2, 32, 3, 1);
  ok = ok && write(dir, "no-records", empty);

  if (!ok) {
    std::fprintf(stderr, "cannot write the seeds into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
