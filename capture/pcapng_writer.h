// The pcapng writer of the recordings (capture/pcapng_format.h): a section
// header, the interfaces, one enhanced packet block per record and the
// interfaces' statistics, into a file it makes or into a descriptor it is
// given (standard output, a fifo).
//
// Invariants:
//   - blocks are built whole in a buffer and handed to the output only at
//     block boundaries, so whatever stops the writer (a kill, a crash) leaves
//     whole blocks behind, except at most the one a write(2) was cut off in;
//   - the first failed write sticks: nothing is written after it. On a file
//     (not a pipe) the file is then cut back to the end of its last whole
//     block, so a full disk leaves a file whose every block is whole;
//   - size() counts every byte handed to the writer for this output, written
//     or still buffered: a caller that rotates at a size keeps each file at or
//     below it by asking before each block (packetBlockBytes and
//     statisticsBlockBytes tell a block's size).
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qiv::pcapng {

// One stream of a recording: its interface description.
struct StreamInterface {
  uint16_t card = 0, port = 0;
  uint32_t kind = 0;
  uint32_t model = 0;       // the card's model code (device information)
  uint32_t recordSize = 0;  // bytes of one record: every packet's length
};

class Writer {
 public:
  Writer() = default;
  ~Writer();  // closes the output as close() does, without statistics
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes the file `path` (an existing one is replaced), or takes `fd`, an
  // open descriptor (closed by close() when `owned`). False: error() says why.
  bool create(const char* path);
  bool attach(int fd, bool owned);

  // The section header block (`application`: shb_userappl) and one
  // interface description block per stream, interface i for streams[i].
  bool begin(const char* application, const StreamInterface* streams, uint32_t count);
  // One enhanced packet block: the record's bytes as they are, at timeNs (ns
  // since 1970 UTC), with epb_dropcount when dropCount is not 0, and
  // `comment` (opt_comment) when not null.
  bool packet(uint32_t iface, uint64_t timeNs, const void* record, uint32_t size, uint64_t dropCount,
              const char* comment = nullptr);
  // One interface statistics block at endNs: isb_starttime, isb_endtime,
  // isb_ifrecv, and isb_ifdrop when `dropKnown`.
  bool statistics(uint32_t iface, uint64_t startNs, uint64_t endNs, uint64_t received, bool dropKnown,
                  uint64_t dropped);

  // Hands the buffered blocks to the output.
  bool flush();
  // Flushes and closes; false when anything failed on the way (error()).
  bool close();

  bool open() const { return fd_ >= 0; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }  // errno of the first failure, 0 if none
  uint64_t size() const { return written_ + buffer_.size(); }
  uint64_t written() const { return written_; }  // bytes the output took
  uint32_t interfaces() const { return static_cast<uint32_t>(sizes_.size()); }

  static uint32_t packetBlockBytes(uint32_t recordSize, bool withDropCount, uint32_t commentBytes = 0);
  static uint32_t statisticsBlockBytes(bool withDrop);

  // Tests: the output takes at most `bytes` more bytes, then fails as a full
  // disk does (ENOSPC); -1 takes everything.
  void limitOutputForTest(int64_t bytes) { testRoom_ = bytes; }

 private:
  bool reserve(uint32_t bytes, uint8_t** at);
  bool writeOut(const uint8_t* p, size_t n);
  void fail(int err);

  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;  // a file that can be cut back after a failure
  int error_ = 0;
  uint64_t written_ = 0;  // bytes the output took (all of them whole blocks but the last cut one)
  std::vector<uint8_t> buffer_;
  std::vector<uint32_t> sizes_;  // each interface's record size
  int64_t testRoom_ = -1;
};

}  // namespace qiv::pcapng
