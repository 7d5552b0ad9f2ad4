// Reading capture files: a strict, bounded reader of pcapng as the project's
// recorder writes it (capture/pcapng_format.h), and of well-formed pcapng in
// general far enough to pass over the blocks and options it does not use.
//
// Invariants:
//   - no read outside the bytes of the file or of the block in hand: every
//     length (block, option, packet) is checked against what holds it before
//     it is used;
//   - memory is bounded: one block buffer of at most kMaxBlockBytes, one read
//     buffer, and at most kMaxInterfaces interfaces; blocks the reader does
//     not use are passed over without being held, whatever their length;
//   - every failure is an error text (the file's name, what is wrong, and at
//     which byte), after which next() answers Item::Error again; nothing is
//     ever half-returned.
//
// What the reader takes: one section (little- or big-endian; a second
// section header is refused), format version 1.x; interface description
// blocks of link type 147 whose if_name and if_description are the
// project's, naming a stream kind with records whose record size the
// description gives right, each (card, port, kind) once; enhanced packet
// blocks whose captured and original lengths are their stream's record
// size; interface statistics blocks. Simple and obsolete packet blocks
// (no time stamp or no interface) are refused; every other block type, and
// every option the reader has no use for, is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "capture/pcapng_format.h"

#ifdef _WIN32
#define QIV_PCAPNG_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QIV_PCAPNG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace qiv::pcapng {

constexpr uint32_t kMaxBlockBytes = 1u << 20;  // the longest block the reader holds whole
constexpr uint32_t kMaxInterfaces = 256;
constexpr size_t kErrorSize = 512;
constexpr size_t kNameSize = 256;              // of the file's name in error texts

// One stream of the recording: its interface description.
struct Interface {
  uint16_t card;
  uint16_t port;
  uint32_t kind;
  uint32_t model;
  uint32_t recordSize;
  uint32_t presenceOffset;      // of the kind's presence field in each record
  char name[kInterfaceNameSize];
  uint64_t unitsPerSecond;      // of its time stamps (if_tsresol; 10^6 without it)
  int64_t offsetSeconds;        // if_tsoffset (0 without it)
};

// One record: an enhanced packet block. `bytes` stay valid until the next
// call of next() or rewind().
struct Packet {
  uint32_t interface;           // index into the interfaces, in file order
  uint64_t timeNs;              // nanoseconds since 1970-01-01 UTC
  bool hasDropCount;
  uint64_t dropCount;           // epb_dropcount: records lost just before it
  const uint8_t* bytes;
  uint32_t length;              // the stream's record size
  uint64_t offset;              // of the block in the file
};

// Interface statistics (values present only where the flag says so).
struct Statistics {
  uint32_t interface;
  uint64_t timeNs;
  bool hasReceived, hasDropped;
  uint64_t received;            // isb_ifrecv
  uint64_t dropped;             // isb_ifdrop
};

enum class Item { Interface, Packet, Statistics, End, Error };

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens a file and reads its section header. False with error() set.
  bool openFile(const char* path);
  // The same over bytes in memory (kept by the caller while in use).
  bool openMemory(const uint8_t* data, size_t size, const char* name = "<memory>");
  // Back to the first block after the section header: the interfaces are
  // read again as they come. False with error() set.
  bool rewind();
  void close();

  // The next block the reader uses: an interface (the newest of
  // interfaces()), a packet (packet()), statistics (statistics()), the
  // file's end at a block boundary, or an error.
  Item next();

  const Packet& packet() const { return packet_; }
  const Statistics& statistics() const { return stats_; }
  uint32_t interfaceCount() const { return interfaceCount_; }
  const Interface& interface(uint32_t i) const { return interfaces_[i]; }
  bool bigEndian() const { return swap_; }
  const char* error() const { return error_; }

 private:
  // Where the bytes come from: a file (through a read buffer) or memory.
  bool readExact(uint8_t* out, size_t n, bool* atEnd);
  bool skipExact(uint64_t n);
  uint64_t position() const { return pos_; }
  bool fail(const char* fmt, ...) QIV_PCAPNG_PRINTF(2, 3);
  bool readSectionHeader();
  uint16_t u16(const uint8_t* p) const;
  uint32_t u32(const uint8_t* p) const;
  uint64_t u64(const uint8_t* p) const;
  // Walks the options at [p, end): for each, calls back (code, value, length)
  // until opt_endofopt or the end; false (error set) on a bad length.
  template <typename F>
  bool eachOption(const uint8_t* p, const uint8_t* end, uint64_t blockAt, F&& f);
  bool onInterface(const uint8_t* body, uint32_t len, uint64_t at);
  bool onPacket(const uint8_t* body, uint32_t len, uint64_t at);
  bool onStatistics(const uint8_t* body, uint32_t len, uint64_t at);
  bool toNs(const Interface& ifc, uint64_t units, uint64_t at, uint64_t* ns);

  std::FILE* file_ = nullptr;
  const uint8_t* mem_ = nullptr;
  size_t memSize_ = 0;
  bool inMemory_ = false;       // reading mem_ (which may be null when empty)
  uint8_t* rbuf_ = nullptr;     // the file's read buffer
  size_t rbufLen_ = 0, rbufAt_ = 0;
  uint64_t pos_ = 0;            // bytes consumed from the start
  uint64_t firstBlockAt_ = 0;   // after the section header
  bool swap_ = false;           // the section is big-endian
  bool failed_ = true;          // nothing open yet
  uint8_t* block_ = nullptr;    // the block in hand
  uint32_t blockCap_ = 0;
  uint32_t interfaceCount_ = 0;
  Interface* interfaces_ = nullptr;  // kMaxInterfaces of them
  Packet packet_{};
  Statistics stats_{};
  char name_[kNameSize] = "";
  char error_[kErrorSize] = "no file is open";
};

}  // namespace qiv::pcapng
