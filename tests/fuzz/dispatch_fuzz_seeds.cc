// Writes the seed corpus of the dispatch fuzz target into a folder: one input
// per row of every request table (card management and each device family),
// sent by client 0 after it opened card 0 and gave an event, with card 0 and
// port 0 as its arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "core/channel/request_block.h"
#include "core/families/family_tables.h"
#include "tests/fuzz/dispatch_fuzz.h"

namespace {

bool writeSeed(const std::string& dir, const qiv::FamilyTable& t, uint16_t subtype) {
  std::vector<uint8_t> in;
  const std::vector<uint8_t> cardPort = {0, 0, 0, 0, 0, 0, 0, 0};
  qiv::fuzz::appendRequest(&in, 0, 0, 10, 0, cardPort);  // open card 0
  qiv::fuzz::appendRequest(&in, 0, t.type, subtype, qiv::fuzz::kGiveEvent, cardPort);
  std::string path = dir + "/row-" + std::to_string(t.type) + "-" + std::to_string(subtype);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(in.data(), 1, in.size(), f) == in.size();
  return std::fclose(f) == 0 && ok;
}

bool writeTable(const std::string& dir, const qiv::FamilyTable& t, int* count) {
  for (uint32_t s = t.firstSubtype; s <= t.lastSubtype; ++s) {
    if (!writeSeed(dir, t, static_cast<uint16_t>(s))) return false;
    ++*count;
  }
  return true;
}

// The requests outside the tables: a larger ring for card 0's kind-4 stream,
// then a batch read of it.
bool writeRingSeeds(const std::string& dir, int* count) {
  std::vector<uint8_t> in;
  const std::vector<uint8_t> cardPort = {0, 0, 0, 0, 0, 0, 0, 0};
  // card 0, port 0, kind 4, then the records wanted (2000) or the most (0).
  const std::vector<uint8_t> ring = {0, 0, 0, 0, 4, 0, 0, 0, 0xD0, 0x07, 0, 0};
  const std::vector<uint8_t> batch = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  qiv::fuzz::appendRequest(&in, 0, 0, 10, 0, cardPort);  // open card 0
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeRingCapacity, 0, 0, ring);
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeReadRecords, 0, 0, batch);
  // The stamped forms: a stamped mapping, a stamped batch read, the clock.
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeMapRing, qiv::kSubtypeMapStamped, 0, batch);
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeReadRecords, qiv::kSubtypeBatchStamped, 0, batch);
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeServerClock, 0, 0, cardPort);
  // A latency budget of 2000 us, and a one-entry filter (the byte at 16,
  // mask 0xFF, equal to 1) from 560.
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeRingCapacity, qiv::kSubtypeLatencyBudget, 0, ring);
  std::vector<uint8_t> filter = {0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  filter.resize(qiv::kOffFilterEntries - qiv::kOffCard, 0);
  const std::vector<uint8_t> entry = {16, 0, 1, 0, 0xFF, 0, 0, 0, 1, 0, 0, 0};
  filter.insert(filter.end(), entry.begin(), entry.end());
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeStreamFilter, qiv::kSubtypeFilterSet, 0, filter);
  qiv::fuzz::appendRequest(&in, 0, qiv::kTypeReadRecords, 0, 0, batch);
  FILE* f = std::fopen((dir + "/ring-size-and-batch").c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(in.data(), 1, in.size(), f) == in.size();
  ++*count;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dispatch_fuzz_seeds DIR\n");
    return 2;
  }
  int count = 0;
  bool ok = writeTable(argv[1], qiv::cardManagementTable(), &count);
  for (size_t i = 0; ok && i < qiv::kFamilyTypeCount; ++i)
    ok = writeTable(argv[1], *qiv::familyTable(qiv::kFamilyTypes[i]), &count);
  ok = ok && writeRingSeeds(argv[1], &count);
  if (!ok) {
    std::fprintf(stderr, "dispatch_fuzz_seeds: cannot write into %s\n", argv[1]);
    return 1;
  }
  std::printf("%d seeds\n", count);
  return 0;
}
