// libFuzzer target over the capture files' reader: any bytes as a file,
// read to its end or its first error, then again after a rewind, and once
// more as a replay's recording (the plan of its streams). The reader must
// never read or write out of bounds, never allocate without bound, and read
// the same the second time; an error must come with a text. A sanitizer
// report, a leak or an abort stops the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/pcapng_reader.h"
#include "devsim/replay.h"

namespace {

using qiv::pcapng::Item;
using qiv::pcapng::Reader;

// Reads to the end or the first error; returns a digest of what was read.
uint64_t readThrough(Reader& r, uint64_t* items) {
  uint64_t digest = 0;
  *items = 0;
  for (;;) {
    Item it = r.next();
    ++*items;
    if (it == Item::End) return digest;
    if (it == Item::Error) {
      if (r.error()[0] == '\0') std::abort();  // an error always says what
      if (r.next() != Item::Error) std::abort();  // and stays
      return digest ^ 0xE;
    }
    if (it == Item::Interface) {
      const qiv::pcapng::Interface& f = r.interface(r.interfaceCount() - 1);
      digest = digest * 31 + f.card + f.port + f.kind + f.recordSize + std::strlen(f.name);
    } else if (it == Item::Packet) {
      const qiv::pcapng::Packet& p = r.packet();
      if (p.interface >= r.interfaceCount() || p.length != r.interface(p.interface).recordSize) std::abort();
      for (uint32_t i = 0; i < p.length; ++i) digest = digest * 131 + p.bytes[i];  // every byte is there
      digest += p.timeNs + p.dropCount;
    } else {
      digest = digest * 7 + r.statistics().received + r.statistics().dropped;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r;
  if (r.openMemory(data, size, "fuzz")) {
    uint64_t n1 = 0, n2 = 0;
    const uint64_t first = readThrough(r, &n1);
    if (!r.rewind()) std::abort();
    const uint64_t again = readThrough(r, &n2);
    if (first != again || n1 != n2) std::abort();  // the same bytes read the same
  } else if (r.error()[0] == '\0' || r.next() != Item::Error) {
    std::abort();
  }
  Reader s;
  if (s.openMemory(data, size, "fuzz")) {
    static qiv::devsim::ReplayPlan plan;  // large: not on the stack
    std::memset(&plan, 0, sizeof plan);
    plan.speed = 1.0;
    std::snprintf(plan.path, sizeof plan.path, "fuzz");
    char err[1024];
    if (qiv::devsim::scanRecording(s, &plan, err, sizeof err)) {
      if (plan.streamCount < 1 || plan.streamCount > qiv::devsim::kMaxReplayStreams) std::abort();
      char words[8192];
      qiv::devsim::describePlan(plan, words, sizeof words);
      (void)qiv::devsim::replayDue(plan, plan.lastNs, 3);
    } else if (err[0] == '\0') {
      std::abort();
    }
  }
  return 0;
}
