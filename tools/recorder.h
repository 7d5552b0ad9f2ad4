// The recorder: streams of one or more cards read as a client like any other
// and written as they arrive into pcapng files (capture/pcapng_format.h),
// for `qivctl record`, `qivctl dump --pcapng` and qivextcap's live capture.
//
// What holds:
//   - every record read is written once, in ring order per stream, with its
//     bytes as read (the overflow mark included); none is repeated or left
//     out across a rotation: the old file is finished (its statistics
//     written) and the next one begun between two records;
//   - a packet's drop count is what the subscription lost just before it:
//     a full ring drops the records that arrive while it stays full, which is
//     right after its newest record, so the records a read learns were lost
//     (the rise of lostCount) went missing before the record that lies one
//     ring's capacity after that read's first one; the drop count goes to
//     that record (to the read's first one when the ring's size is not known);
//   - a file's statistics block per interface counts the packets of that
//     file and the drop counts they carry (the last file also the losses no
//     later record carried);
//   - the recorder only reads: it changes no other client's records or lost
//     counts, and everything it holds goes with its session;
//   - with filters (--filter) only the records that pass are written, and
//     the holes they leave in the sequence numbers are no gaps.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/stream_steps.h"

namespace qiv::ctl {

struct RecordStream {
  uint16_t card = 0, port = 0;
  uint32_t kind = 0;
};

struct RecordOptions {
  std::string path;  // the file ("-": standard output); with rotation the names' pattern
  std::vector<RecordStream> streams;  // in interface order
  int wholeCard = -1;        // >= 0: every data stream of this card's model (streams empty)
  long count = -1;           // stop after this many records of all streams (-1: no limit)
  double seconds = 0;        // stop after this many seconds (0: no limit)
  double rotateBytes = 0;    // a new file before one would grow beyond this (0: never)
  double rotateSeconds = 0;  // a new file after this many seconds (0: never)
  unsigned long ringRecords = 0;  // rings of this many records (0: the recorder's own choice)
  StreamOptions options;     // --budget-us, --filter, --reject for every stream
  std::string application;   // the section's shb_userappl
  bool quiet = false;        // no start line, no summary (a live capture's stderr is for failures)
};

// Records until *stop is set (Ctrl-C, SIGTERM), the count or the seconds are
// reached, the server goes, or a write fails. Returns the exit status: 0 for
// a recording that ended as asked (also when the reader of a pipe went
// away), else fail()'s status.
int record(const RecordOptions& o, volatile sig_atomic_t* stop);

// The name of file `index` (from 1) of a rotating recording of `path`:
// "rec.pcapng" gives "rec-00001.pcapng", "rec" gives "rec-00001".
std::string rotatedName(const std::string& path, unsigned index);

}  // namespace qiv::ctl
