// The pcapng reader over a table of good and bad files, made with the test
// writer (tests/support/pcapng_builder.h); tshark, capinfos and scapy read
// the good ones too, and must see what the reader sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture/pcapng_reader.h"
#include "core/streams/stream_kinds.h"
#include "tests/support/pcapng_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qiv::pcapng {
namespace {

using test::PcapngBuilder;
using test::simRecord;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kT0 = 1767225600ull * 1000000000ull;  // 2026-01-01 00:00:00 UTC, in ns

// What a reader made of a whole file.
struct Read {
  // Tells a refusal at opening from one met later: when this is false, error holds what the reader
  // said on opening and the lists stay empty.
  bool opened = false;
  std::vector<Interface> interfaces;
  std::vector<Packet> packets;  // bytes cleared: see records
  std::vector<Bytes> records;
  std::vector<Statistics> stats;
  bool ended = false;  // at End (else at Error)
  std::string error;
};

// Drains an opened reader by calling next() until End or Error and files what each item brings.
// The caller does the opening, so the same function serves memory, files and a second pass after
// rewind(). With opened false it takes just the error text and leaves ended false, so a test that
// checks ended catches both kinds of failure.
Read readAll(Reader& r, bool opened) {
  Read out;
  out.opened = opened;
  if (!opened) {
    out.error = r.error();
    return out;
  }
  // The bound turns a reader that keeps handing out items without moving on into a failed test
  // instead of a hang. The test files here hold a few dozen blocks at most, far below it.
  for (int guard = 0; guard < 1000000; ++guard) {
    Item it = r.next();
    if (it == Item::Interface) {
      // The interface just read is the newest one, so it sits at the end of the reader's list.
      out.interfaces.push_back(r.interface(r.interfaceCount() - 1));
    } else if (it == Item::Packet) {
      Packet p = r.packet();
      // The bytes are copied out and the pointer then cleared, because the result outlives the
      // reader: readBytes returns it after its local Reader is gone, and a kept pointer could
      // dangle.
      out.records.emplace_back(p.bytes, p.bytes + p.length);
      p.bytes = nullptr;
      out.packets.push_back(p);
    } else if (it == Item::Statistics) {
      out.stats.push_back(r.statistics());
    } else {
      // Whatever is not an interface, a packet or statistics ends the walk, and of those items End
      // alone counts as a clean finish.
      out.ended = it == Item::End;
      if (!out.ended) out.error = r.error();
      // An error stays: the reader never goes on after it.
      if (!out.ended) {
        EXPECT_EQ(r.next(), Item::Error);
      }
      return out;
    }
  }
  ADD_FAILURE() << "the reader never came to an end";
  return out;
}

// Reads a file image held in memory from start to finish. The label given to openMemory comes back
// as the prefix of error texts, which the table of bad files checks for.
Read readBytes(const Bytes& b) {
  Reader r;
  bool ok = r.openMemory(b.data(), b.size(), "test.pcapng");
  return readAll(r, ok);
}

// Builds a path from the temporary directory and the process id, so that test programs running
// side by side do not share files. Within one process the same name gives the same path, so tests
// must pick different names and remove what they make. An empty TMPDIR counts as unset and gives
// /tmp.
std::string tempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
#ifdef _WIN32
  if (dir == nullptr) dir = std::getenv("TEMP");
#endif
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return base + "/qiv-reader-" + std::to_string(static_cast<long>(getpid())) + "-" + name;
}

// The recording most tests start from: two streams of card 0 (model 16),
// kind 1 and kind 4, five records each interleaved, a drop count, an
// overflow mark, an unknown block and an unknown option on the way, and
// statistics at the end.
PcapngBuilder twoStreams(bool big) {
  PcapngBuilder b(big);
  uint32_t a = b.interface(0, 16, 0, 1);
  uint32_t c = b.interface(0, 16, 0, 4);
  for (uint32_t i = 0; i < 5; ++i) {
    // -1 writes no drop count, which is not the same as writing 0: packet 0 carries an explicit 0,
    // packet 3 carries 7, and packets 1, 2 and 4 carry none.
    int64_t drops = i == 3 ? 7 : (i == 0 ? 0 : -1);
    // The fourth argument runs 1, 2, 3, 11, 12: the gap of seven numbers, 4 to 10, agrees with the
    // drop count of 7 on the packet after it, which also has the overflow mark. Stream a is
    // stamped at whole milliseconds and stream c half a millisecond later, so the file is in time
    // order.
    b.packet(a, kT0 + i * 1000000, simRecord(0, 0, 1, 1 + i + (i >= 3 ? 7 : 0), i * 1000, i == 3), drops);
    Bytes comment;
    if (i == 2) b.option(comment, kOptComment, "a comment the reader passes over");
    b.packet(c, kT0 + i * 1000000 + 500000, simRecord(0, 0, 4, 1 + i, i * 1000 + 500), -1, comment);
    if (i == 1) b.block(0x00000BAD, Bytes(40, 0xEE));  // a custom block
  }
  // The totals agree with the packets above: five in either stream, and seven dropped in the
  // first. Both are stamped at 6 ms, after the last packet at 4.5 ms.
  b.statistics(a, kT0 + 6000000, 5, 7);
  b.statistics(c, kT0 + 6000000, 5, 0);
  return b;
}

// The interfaces' names and descriptions are read exactly as the writer
// writes them, and nothing else is taken for one.
TEST(PcapngFormat, InterfaceNamesAndDescriptionsReadOnlyAsWritten) {
  struct NameCase {
    const char* text;
    bool ok;
    uint16_t card, port;
    uint32_t kind;
  };
  // The second row holds the largest port and kind that fit, 65535 and 4294967295; the rows after
  // it go one past the limit for the card and the kind. The number of twenty nines does not fit 64
  // bits either, so a parser that lets its sum wrap around would be caught.
  const NameCase names[] = {
      {"qiv-0-0-1", true, 0, 0, 1},
      {"qiv-15-65535-4294967295", true, 15, 65535, 4294967295u},
      {"qiv-65536-0-1", false},          // card out of range
      {"qiv-0-0-4294967296", false},     // kind out of range
      {"qiv-0-0-99999999999999999999", false},  // far out of range
      {"qiv-01-0-1", false},            // leading zero
      {"qiv-+1-0-1", false},            // sign
      {"qiv- 1-0-1", false},            // blank
      {"qiv-0-0-1 ", false},            // trailing blank
      {"qiv-0-0", false},
      {"qiv-0-0-1-2", false},
      {"QIV-0-0-1", false},
      {"", false},
  };
  for (const NameCase& c : names) {
    // No good row contains a 7, so a value the parser forgot to set shows up in the comparisons
    // below.
    uint16_t card = 7, port = 7;
    uint32_t kind = 7;
    EXPECT_EQ(parseInterfaceName(c.text, &card, &port, &kind), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(card, c.card) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
      EXPECT_EQ(kind, c.kind) << c.text;
      // Writing the parsed values back must give the same text, which ties the parser and the
      // writer to one spelling. This is why leading zeros and signs are refused: they could not
      // come back unchanged.
      char again[kInterfaceNameSize];
      interfaceName(card, port, kind, again);
      EXPECT_STREQ(again, c.text);
    }
  }
  const char* descriptions[] = {
      "card 0, model 16, port 0, kind 1, 54-byte records",
      "card 3, model 4294967295, port 2, kind 21, 4130-byte records",
  };
  for (const char* d : descriptions) {
    uint16_t card, port;
    uint32_t model, kind, size;
    // This has to be an ASSERT: the variables start without a value, and interfaceDescription
    // below reads them.
    ASSERT_TRUE(parseInterfaceDescription(d, &card, &model, &port, &kind, &size)) << d;
    char again[kInterfaceDescriptionSize];
    interfaceDescription(card, model, port, kind, size, again);
    EXPECT_STREQ(again, d);
  }
  // The rows differ from a good description in one place: a full stop at the end, a leading zero
  // in the model, a card above 65535, a model of 2^32, a missing blank after the first comma, and
  // no record size.
  const char* badDescriptions[] = {
      "card 0, model 16, port 0, kind 1, 54-byte records.", "card 0, model 016, port 0, kind 1, 54-byte records",
      "card 70000, model 16, port 0, kind 1, 54-byte records", "card 0, model 4294967296, port 0, kind 1, 54-byte records",
      "card 0,model 16, port 0, kind 1, 54-byte records", "card 0, model 16, port 0, kind 1",
  };
  for (const char* d : badDescriptions) {
    uint16_t card, port;
    uint32_t model, kind, size;
    EXPECT_FALSE(parseInterfaceDescription(d, &card, &model, &port, &kind, &size)) << d;
  }
}

// The expected values are the same in both turns: byte order applies to the pcapng blocks around
// the records, while simRecord is given no byte order and its bytes must come through untouched.
// The unknown block and the comment option must leave no trace, so exactly ten packets are
// expected.
TEST(PcapngReader, ReadsTheRecordingInEitherByteOrder) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Read got = readBytes(twoStreams(big).bytes());
    ASSERT_TRUE(got.ended) << got.error;
    ASSERT_EQ(got.interfaces.size(), 2u);
    EXPECT_EQ(got.interfaces[0].card, 0);
    EXPECT_EQ(got.interfaces[0].model, 16u);
    EXPECT_EQ(got.interfaces[0].kind, 1u);
    EXPECT_EQ(got.interfaces[0].recordSize, 54u);
    EXPECT_EQ(got.interfaces[1].kind, 4u);
    EXPECT_EQ(got.interfaces[1].presenceOffset, 2u);
    EXPECT_STREQ(got.interfaces[1].name, "qiv-0-0-4");
    ASSERT_EQ(got.packets.size(), 10u);
    for (uint32_t i = 0; i < 5; ++i) {
      // The streams alternate in the file, so even places hold kind 1 and odd places kind 4.
      const Packet& p = got.packets[2 * i];
      EXPECT_EQ(p.interface, 0u);
      EXPECT_EQ(p.timeNs, kT0 + i * 1000000);
      EXPECT_EQ(got.records[2 * i], simRecord(0, 0, 1, 1 + i + (i >= 3 ? 7 : 0), i * 1000, i == 3));
      // The flag is what separates a count of 0 from no count at all: packets 0 and 1 both read
      // dropCount 0, but only packet 0 has hasDropCount set.
      EXPECT_EQ(p.hasDropCount, i == 0 || i == 3);
      EXPECT_EQ(p.dropCount, i == 3 ? 7u : 0u);
      EXPECT_EQ(got.packets[2 * i + 1].interface, 1u);
      EXPECT_EQ(got.packets[2 * i + 1].timeNs, kT0 + i * 1000000 + 500000);
    }
    ASSERT_EQ(got.stats.size(), 2u);
    EXPECT_TRUE(got.stats[0].hasReceived && got.stats[0].hasDropped);
    EXPECT_EQ(got.stats[0].received, 5u);
    EXPECT_EQ(got.stats[0].dropped, 7u);
  }
}

// Three interfaces state the same instant in microseconds, seconds and offset milliseconds, and
// all must come out as kT0. They use kinds 1, 3 and 2 because a file that describes one stream
// twice is refused.
TEST(PcapngReader, TimeResolutionsAndOffsetsGiveNanoseconds) {
  PcapngBuilder b;
  uint32_t us = b.interface(1, 2, 0, 1, -1);  // no if_tsresol: microseconds
  uint32_t s = b.interface(1, 2, 0, 3, 0);    // seconds
  Bytes offset;
  Bytes v;
  // The offset is a signed 64-bit number, so -5 is stored as its two's complement. Read as
  // unsigned it would be close to 2^64 seconds instead of five seconds back.
  b.put64(v, static_cast<uint64_t>(-5));
  b.option(offset, 14, v);  // if_tsoffset: -5 s
  char name[kInterfaceNameSize], description[kInterfaceDescriptionSize];
  interfaceName(1, 0, 2, name);
  // The size must be the one the reader knows for kind 2, since a description with another size is
  // refused before any packet is read.
  interfaceDescription(1, 2, 0, 2, 76, description);
  uint32_t off = b.interfaceWith(kLinkType, name, description, 3, 0, offset);  // milliseconds, minus 5 s
  b.packet(us, 1767225600000000ull, simRecord(1, 0, 1, 1, 0));
  b.packet(s, 1767225600ull, simRecord(1, 0, 3, 1, 0));
  // 1767225605000 ms is 1767225605 s; with the offset of -5 s that gives 1767225600 s, which is
  // kT0.
  b.packet(off, 1767225605000ull, simRecord(1, 0, 2, 1, 0));
  Read got = readBytes(b.bytes());
  ASSERT_TRUE(got.ended) << got.error;
  ASSERT_EQ(got.packets.size(), 3u);
  for (const Packet& p : got.packets) EXPECT_EQ(p.timeNs, kT0);
}

// The second pass meets the same interface blocks again. If rewind() kept the interfaces of the
// first pass, they would count as four or be refused as streams described twice.
TEST(PcapngReader, RewindReadsTheSameAgain) {
  // openMemory gets a bare pointer and a length, so the bytes stay in a local that lives through
  // both passes.
  Bytes file = twoStreams(false).bytes();
  Reader r;
  ASSERT_TRUE(r.openMemory(file.data(), file.size()));
  Read first = readAll(r, true);
  ASSERT_TRUE(r.rewind());
  Read again = readAll(r, true);
  ASSERT_TRUE(again.ended);
  EXPECT_EQ(again.records, first.records);
  EXPECT_EQ(r.interfaceCount(), 2u);
}

// One bad file per row: how it is made from a good one, and words its error
// must hold. Offsets: the section header of the test writer is 48 bytes, the
// first interface (qiv-0-0-1) follows.
struct BadCase {
  const char* what;
  // Runs when the loop reaches the row, so rows that change the good file can capture it by
  // reference and work on their own copy.
  std::function<Bytes()> make;
  // Part of the message, not the whole of it: the test searches for these words, and the text
  // around them may change freely.
  const char* error;
};

// Makes a file with a section header and one interface, then lets the caller add blocks. The
// callback gets the interface's index for its packets. The interface block begins at byte 48 and
// is 104 bytes long, so the first added block begins at byte 152.
Bytes oneStream(std::function<void(PcapngBuilder&, uint32_t)> more, bool big = false) {
  PcapngBuilder b(big);
  uint32_t i = b.interface(0, 16, 0, 1);
  more(b, i);
  return b.bytes();
}

TEST(PcapngReader, BadFilesAreRefusedWithAClearError) {
  // Rows that edit this file rely on the section header's layout: the byte-order magic begins at
  // byte 8 and the major version at byte 12, low byte first in this byte order. Cutting 30 bytes
  // off the end lands inside the last statistics block.
  const Bytes good = twoStreams(false).bytes();
  const BadCase cases[] = {
      {"empty", [] { return Bytes{}; }, "the file is empty: not a pcapng file"},
      {"text", [] { std::string t = "card 0 16\nrate all 1000\n"; return Bytes(t.begin(), t.end()); },
       "not a pcapng file (it starts with 63 61 72 64"},
      {"pcap", [] { return Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "a pcap file, not pcapng"},
      {"byte-order magic", [&] { Bytes b = good; b[8] = 0x11; return b; }, "its byte-order magic is 11"},
      {"version 2", [&] { Bytes b = good; b[12] = 2; return b; }, "pcapng version 2.0"},
      {"section header cut", [&] { return Bytes(good.begin(), good.begin() + 30); },
       "the file ends inside its section header"},
      {"other link type",
       [] {
         PcapngBuilder b;
         b.interfaceWith(1, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9);
         return b.bytes();
       },
       "interface 0 (block at byte 48) has link type 1; the project's records have link type 147"},
      {"truncated packet", [&] { return Bytes(good.begin(), good.end() - 30); }, "the file ends inside the block at byte"},
      {"truncated block header", [&] { Bytes b = oneStream([](PcapngBuilder&, uint32_t) {}); b.resize(b.size() + 5); return b; },
       "the file ends inside the header of the block at byte"},
      {"packet longer than its record",
       [] { return oneStream([](PcapngBuilder& b, uint32_t i) { Bytes r = simRecord(0, 0, 1, 1, 0); r.resize(60); b.packet(i, kT0, r); }); },
       "holds 60 bytes; the stream's records are 54 bytes"},
      {"packet shorter than its record",
       [] { return oneStream([](PcapngBuilder& b, uint32_t i) { Bytes r = simRecord(0, 0, 1, 1, 0); r.resize(20); b.packet(i, kT0, r); }); },
       "holds 20 bytes; the stream's records are 54 bytes"},
      {"packet cut by a snap length",
       [] { return oneStream([](PcapngBuilder& b, uint32_t i) { b.packet(i, kT0, simRecord(0, 0, 1, 1, 0), -1, {}, 80); }); },
       "was 80 bytes long and 54 of them were kept"},
      {"captured length past the block",
       [] {
         Bytes b = oneStream([](PcapngBuilder& b, uint32_t i) { b.packet(i, kT0, simRecord(0, 0, 1, 1, 0)); });
         // Counted back from the end: 4 bytes of trailing length, 56 of data (54 padded to a
         // multiple of 4), then the original and the captured length at 4 bytes apiece. The low
         // byte comes first, so 54 becomes 255, more than the 56 bytes the block has.
         b[b.size() - 4 - 56 - 8] = 0xFF;  // captured length's low byte
         return b;
       },
       "but its block has room for 56"},
      {"block length not a multiple of 4",
       [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.block(0xBAD, Bytes(8, 0), 22); }); },
       "says it is 22 bytes long (a multiple of 4, at least 12)"},
      {"block length below the minimum",
       [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.block(6, Bytes{}, 8); }); },
       "says it is 8 bytes long"},
      {"trailing length differs",
       [] { return oneStream([](PcapngBuilder& b, uint32_t i) { b.packet(i, kT0, simRecord(0, 0, 1, 1, 0)); b.block(0xBAD, Bytes(8, 0), -1, 24); }); },
       "says 20 bytes at its start and 24 at its end"},
      {"unknown block longer than the file",
       [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.block(0xBAD, Bytes(8, 0), 0x7FFFFFF0, 0x7FFFFFF0); }); },
       "the file ends inside the block at byte"},
      {"packet block over the reader's limit",
       [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.block(6, Bytes(64, 0), 0x00200000); }); },
       "the reader takes blocks of up to 1048576"},
      {"option past the block's end",
       [] {
         PcapngBuilder b;
         // Written byte by byte, low byte first, because the header has to claim 200 bytes that do
         // not follow it.
         Bytes opt = {1, 0, 200, 0};  // comment of 200 bytes in a short block
         b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9, 0, opt);
         return b.bytes();
       },
       "an option (code 1, 200 bytes) of the block at byte 48 runs past the block's end"},
      {"drop count of the wrong size",
       [] {
         return oneStream([](PcapngBuilder& b, uint32_t i) {
           Bytes opt;
           // The option is made by hand with a 4-byte value, and the packet below gets -1 so that
           // the writer adds no proper drop count of its own.
           b.option(opt, kEpbDropCount, Bytes{1, 2, 3, 4});
           b.packet(i, kT0, simRecord(0, 0, 1, 1, 0), -1, opt);
         });
       },
       "epb_dropcount has 4 bytes, not 8"},
      {"packet of no interface",
       [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.packet(3, kT0, simRecord(0, 0, 1, 1, 0)); }); },
       "belongs to interface 3, but 1 interface is described before it"},
      {"simple packet block", [] { return oneStream([](PcapngBuilder& b, uint32_t) { b.block(3, Bytes(60, 0)); }); },
       "simple packet block, which has no time stamp"},
      {"second section",
       [] {
         Bytes b = oneStream([](PcapngBuilder&, uint32_t) {});
         // A builder with nothing added gives a bare section header. The pcapng format allows
         // further sections, but this reader takes one per file.
         Bytes again = PcapngBuilder().bytes();
         b.insert(b.end(), again.begin(), again.end());
         return b;
       },
       "a second section begins at byte"},
      {"no name",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, nullptr, "card 0, model 16, port 0, kind 1, 54-byte records", 9); return b.bytes(); },
       "interface 0 (block at byte 48) has no name"},
      {"foreign name",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "eth0\x01", "card 0, model 16, port 0, kind 1, 54-byte records", 9); return b.bytes(); },
       "is named 'eth0?', not qiv-<card>-<port>-<kind>"},
      {"name with leading zeros",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-00-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9); return b.bytes(); },
       "is named 'qiv-00-0-1'"},
      {"no description",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", nullptr, 9); return b.bytes(); },
       "interface 0 (qiv-0-0-1) has no description"},
      {"description of another stream",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 1, kind 1, 54-byte records", 9); return b.bytes(); },
       "its description names card 0, port 1, kind 1"},
      {"wrong record size",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 60-byte records", 9); return b.bytes(); },
       "its description says 60-byte records; records of kind 1 are 54 bytes"},
      {"kind without records",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-17", "card 0, model 16, port 0, kind 17, 0-byte records", 9); return b.bytes(); },
       "kind 17 is no stream kind with records"},
      {"unknown kind",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-9", "card 0, model 16, port 0, kind 9, 54-byte records", 9); return b.bytes(); },
       "kind 9 is no stream kind with records"},
      {"snap length below the record",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 9, 40); return b.bytes(); },
       "keeps at most 40 bytes of a packet"},
      {"binary time resolution",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 0x80 | 20); return b.bytes(); },
       "time stamps in units of 2^-20 s are not taken"},
      {"picoseconds",
       [] { PcapngBuilder b; b.interfaceWith(kLinkType, "qiv-0-0-1", "card 0, model 16, port 0, kind 1, 54-byte records", 12); return b.bytes(); },
       "finer than nanoseconds"},
      {"a stream twice",
       [] { PcapngBuilder b; b.interface(0, 16, 0, 1); b.interface(0, 16, 0, 1); return b.bytes(); },
       "interfaces 0 and 1 both are qiv-0-0-1"},
  };
  // Some rows fail on opening and others only at a later block; readAll reports both the same way,
  // so one set of checks covers them.
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Read got = readBytes(c.make());
    EXPECT_FALSE(got.ended);
    EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    // rfind with position 0 looks at the start of the text and nowhere else, so this checks that
    // the message begins with the name given in readBytes.
    EXPECT_EQ(got.error.rfind("test.pcapng: ", 0), 0u) << got.error;
  }
  // A time stamp that nanoseconds cannot hold.
  PcapngBuilder b;
  uint32_t s = b.interface(0, 16, 0, 1, 0);  // seconds
  // About 9.2e18 seconds is a fine 64-bit count, but times 10^9 it overflows, so the reader must
  // notice before it converts. The block is named at byte 152: 48 bytes of section header plus 104
  // of interface.
  b.packet(s, UINT64_MAX / 2, simRecord(0, 0, 1, 1, 0));
  Read got = readBytes(b.bytes());
  EXPECT_NE(got.error.find("the time stamp of the block at byte 152 is out of range"), std::string::npos) << got.error;
}

// Every prefix of a good file is either read to a clean end (it stops at a
// block boundary) or refused: never anything more.
TEST(PcapngReader, EveryPrefixEndsCleanlyOrIsRefused) {
  const Bytes good = twoStreams(true).bytes();
  size_t clean = 0;
  for (size_t n = 0; n < good.size(); ++n) {
    // The copy has storage of its own with just n bytes, so a memory checker can catch a reader
    // that looks past the end. Within the full file such a read would go unnoticed.
    Bytes part(good.begin(), good.begin() + n);
    Read got = readBytes(part);
    if (got.ended) {
      ++clean;
      EXPECT_LE(got.packets.size(), 10u);
    } else {
      EXPECT_FALSE(got.error.empty());
    }
  }
  // The file has 16 blocks: a section header, two interfaces, ten packets, one unknown block and
  // two statistics. The loop stops short of the full length, which leaves 15 boundaries; the empty
  // prefix is refused.
  EXPECT_EQ(clean, 15u);  // after the section header and after each later block but the last
}

// Covers the two ways the system can refuse a file, at opening and at the first read, and that the
// message holds the path. After a failed opening next() must give Error, and the same Reader must
// take another openFile.
TEST(PcapngReader, FilesThatCannotBeReadSayWhy) {
  Reader r;
  std::string missing = tempPath("missing.pcapng");
  EXPECT_FALSE(r.openFile(missing.c_str()));
  EXPECT_NE(std::string(r.error()).find(missing + ": cannot open:"), std::string::npos) << r.error();
  EXPECT_EQ(r.next(), Item::Error);
#ifndef _WIN32
  // On POSIX systems a directory can usually be opened for reading and fails at the first read,
  // which is how this reaches the read error at byte 0 and not the opening error.
  std::string dir = tempPath("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(r.openFile(dir.c_str()));
  EXPECT_NE(std::string(r.error()).find(dir + ": cannot read at byte 0"), std::string::npos) << r.error();
  rmdir(dir.c_str());
#endif
}

// Reads one recording from disk and from memory and expects the same result. The packet behind the
// long block proves that the reader finds its place again after passing over it, and the offset
// comparison that it still counts bytes correctly.
TEST(PcapngReader, AFileReadsAsItsBytesDo) {
  PcapngBuilder b = twoStreams(false);
  // A long unknown block, passed over by seeking past the read buffer.
  b.block(0x40000BAD, Bytes(100000, 0x55));
  // Index of the first stream's interface, the first one twoStreams describes.
  uint32_t i = 0;
  b.packet(i, kT0 + 9000000, simRecord(0, 0, 1, 99, 0));
  std::string path = tempPath("good.pcapng");
  ASSERT_TRUE(b.write(path));
  Reader r;
  // Both arguments are evaluated before readAll starts, so the reader is already open, or has its
  // error, when the walk begins.
  Read fromFile = readAll(r, r.openFile(path.c_str()));
  Read fromMemory = readBytes(b.bytes());
  ASSERT_TRUE(fromFile.ended) << fromFile.error;
  EXPECT_EQ(fromFile.records, fromMemory.records);
  ASSERT_EQ(fromFile.packets.size(), 11u);
  EXPECT_EQ(fromFile.packets.back().offset, fromMemory.packets.back().offset);
  ASSERT_TRUE(r.rewind());
  Read again = readAll(r, true);
  EXPECT_EQ(again.records, fromFile.records);
  std::remove(path.c_str());
}

#ifndef _WIN32
// Runs a command; its standard output, or "" with *ok false.
std::string run(const std::string& cmd, bool* ok) {
  // popen gives null when the command could not be started. A command that starts and then fails
  // still hands back what it printed, with *ok false, so callers can show that text in their
  // failure message.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  return out;
}

// Asks the shell through the exit status of command -v and throws the output away. The name goes
// into the command line unquoted, so it must be a plain word.
bool have(const char* program) {
  bool ok = false;
  run(std::string("command -v ") + program + " >/dev/null 2>&1", &ok);
  return ok;
}

// tshark, capinfos and scapy read the test writer's files, in both byte
// orders, as the reader does: the same packets, interfaces, times, bytes and
// drop counts (scapy's reader tells no interface or drop count; tshark shows
// the custom block as a frame of no interface, left out here).
TEST(PcapngReader, TsharkCapinfosAndScapySeeWhatTheReaderSees) {
  if (!have("tshark") || !have("capinfos")) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh)";
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    PcapngBuilder b = twoStreams(big);
    std::string path = tempPath(big ? "be.pcapng" : "le.pcapng");
    ASSERT_TRUE(b.write(path));
    Read mine = readBytes(b.bytes());
    ASSERT_TRUE(mine.ended);

    bool ok = false;
    std::string info = run("capinfos -M -c -I '" + path + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << info;
    // Ten, not eleven: capinfos does not count the custom block as a packet.
    EXPECT_NE(info.find("Number of packets:   10"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of interfaces in file: 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Name = qiv-0-0-1"), std::string::npos) << info;
    EXPECT_NE(info.find("Description = card 0, model 16, port 0, kind 4, 288-byte records"), std::string::npos) << info;
    // USER 0 is link type 147, the one the reader asks for; 45 is the number capinfos itself uses
    // for it.
    EXPECT_NE(info.find("Encapsulation = USER 0 (45 - user0)"), std::string::npos) << info;
    EXPECT_NE(info.find("Time precision = nanoseconds (9)"), std::string::npos) << info;

    // The filter keeps frames that have an interface id, which drops the custom block. Fields are
    // parted by one blank, and a field a frame lacks is left empty, so a packet without a drop
    // count shows two blanks in a row.
    std::string fields = run("tshark -r '" + path +
                                 "' -Y frame.interface_id -T fields -E separator=' ' -e frame.interface_id -e frame.time_epoch "
                                 "-e frame.len -e frame.drop_count -e data 2>/dev/null",
                             &ok);
    EXPECT_TRUE(ok);
    std::string expected;
    for (size_t i = 0; i < mine.packets.size(); ++i) {
      const Packet& p = mine.packets[i];
      char line[64];
      // The nanoseconds are padded to nine digits, as tshark prints them: the first packet of kind
      // 4 reads 1767225600.000500000. The longest line takes 44 characters, so 64 is enough.
      std::snprintf(line, sizeof line, "%u %llu.%09llu %u ", p.interface,
                    static_cast<unsigned long long>(p.timeNs / 1000000000ull),
                    static_cast<unsigned long long>(p.timeNs % 1000000000ull), p.length);
      expected += line;
      // The blank that follows is added either way, which gives the empty column tshark prints
      // when there is no drop count.
      if (p.hasDropCount) expected += std::to_string(p.dropCount);
      expected += " ";
      for (uint8_t byte : mine.records[i]) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        expected += hex;
      }
      expected += "\n";
    }
    EXPECT_EQ(fields, expected);

    bool scapyHere = false;
    // Uses the same interpreter path as the run below, so a scapy installed for another Python
    // does not count.
    run("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1", &scapyHere);
    if (scapyHere) {
      // The script prints link type, time in nanoseconds, length and the bytes in hex, the same
      // layout as the text built below. It multiplies before it divides, so a resolution coarser
      // than nanoseconds loses nothing, and Python's integers do not overflow.
      std::string script =
          "import sys\n"
          "from scapy.utils import RawPcapNgReader\n"
          "for data, meta in RawPcapNgReader(sys.argv[1]):\n"
          "    units = meta.tshigh << 32 | meta.tslow\n"
          "    print(meta.linktype, units * 10**9 // meta.tsresol, meta.wirelen, data.hex())\n";
      std::string scriptPath = tempPath("scapy.py");
      FILE* f = std::fopen(scriptPath.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(script.c_str(), f);
      std::fclose(f);
      // (Its warnings, on stderr, are its own: it wants comments to end in a newline.)
      std::string scapy = run("/usr/bin/python3 '" + scriptPath + "' '" + path + "' 2>/dev/null", &ok);
      std::remove(scriptPath.c_str());
      EXPECT_TRUE(ok) << scapy;
      std::string want;
      for (size_t i = 0; i < mine.packets.size(); ++i) {
        want += std::to_string(kLinkType) + " " + std::to_string(mine.packets[i].timeNs) + " " +
                std::to_string(mine.packets[i].length) + " ";
        for (uint8_t byte : mine.records[i]) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", byte);
          want += hex;
        }
        want += "\n";
      }
      EXPECT_EQ(scapy, want);
    }
    // Removed before the line below, because GTEST_SKIP returns from the test at once.
    std::remove(path.c_str());
    if (!scapyHere) GTEST_SKIP() << "scapy is not installed (scripts/setup.sh)";
  }
}
#endif

}  // namespace
}  // namespace qiv::pcapng
