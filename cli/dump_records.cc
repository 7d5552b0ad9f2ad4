// Reading, printing and counting the records of a dump (dump_records.h).
#include "cli/dump_records.h"

#include <cstdio>
#include <cstring>

#include "core/devicelib/sim_records.h"
#include "core/streams/stream_kinds.h"

namespace qiv::cli {

DumpedRecord readDumpedRecord(const uint8_t* rec, uint32_t presenceAt) {
  DumpedRecord r;
  uint32_t presence;
  // Copied rather than read through a cast pointer, since nothing here promises that rec is
  // aligned.
  std::memcpy(&presence, rec + presenceAt, 4);
  r.overflow = presence & OVERFLOW_MARK;
  std::memcpy(&r.card, rec + sim::kRecCardAt, 2);
  std::memcpy(&r.port, rec + sim::kRecPortAt, 2);
  std::memcpy(&r.kind, rec + sim::kRecKindAt, 4);
  std::memcpy(&r.seq, rec + sim::kRecSeqAt, 4);
  return r;
}

void printRecordLine(bool json, const DumpedRecord& r) {
  if (json)
    std::printf("{\"card\":%u,\"port\":%u,\"kind\":%u,\"seq\":%u,\"overflow\":%s}\n", r.card, r.port, r.kind, r.seq,
                r.overflow ? "true" : "false");
  else
    std::printf("card %u port %u kind %u seq %u%s\n", r.card, r.port, r.kind, r.seq,
                r.overflow ? " OVERFLOW (records were lost before this one)" : "");
}

void SequenceGaps::see(uint32_t seq) {
  // One break counts once however many numbers it skips: 5, 6, 9, 10 gives one gap, at 9. A
  // repeated number counts too. The sum is unsigned, so 0 after 0xFFFFFFFF is no gap.
  if (seen_ && seq != last_ + 1 && !restarted_) ++gaps_;
  // Cleared after the comparison, so restart() excuses a single record.
  restarted_ = false;
  last_ = seq;
  seen_ = true;
}

}  // namespace qiv::cli
