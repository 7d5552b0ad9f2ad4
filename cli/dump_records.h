// What both dumps (qivctl dump and qivctl --remote dump) do with each record
// they print: read its card, port, kind, sequence number and overflow mark
// (the simulated device library's record layout, core/devicelib/sim_records.h;
// the presence field where the record's kind has it), print its line, and
// count its stream's sequence gaps. One copy, so the two dumps count and
// print alike.
#pragma once

#include <cstdint>

namespace qiv::cli {

struct DumpedRecord {
  uint16_t card = 0, port = 0;
  uint32_t kind = 0, seq = 0;
  bool overflow = false;  // the ring dropped records before this one
};

// `rec` holds one whole record of its kind, whose presence field (a
// little-endian u32) is at presenceAt.
DumpedRecord readDumpedRecord(const uint8_t* rec, uint32_t presenceAt);

// "card C port P kind K seq S" (with the overflow mark's words when it is
// set), or the same as one JSON object; one line on stdout.
void printRecordLine(bool json, const DumpedRecord& r);

// The sequence gaps of one stream: a record whose number is not the one
// after the last record's counts one gap. The first record counts none, nor
// does the first after restart() (the stream started again, so its numbers
// did).
class SequenceGaps {
 public:
  void see(uint32_t seq);
  void restart() { restarted_ = true; }
  uint64_t gaps() const { return gaps_; }

 private:
  uint64_t gaps_ = 0;
  uint32_t last_ = 0;
  bool seen_ = false;
  bool restarted_ = false;
};

}  // namespace qiv::cli
