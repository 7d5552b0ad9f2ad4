// The pcapng reader (capture/pcapng_reader.h). Every length is checked
// against the bytes that hold it before it is used; the block in hand is
// the only thing read whole, and only when it is of a type the reader uses
// and no longer than kMaxBlockBytes.
#include "capture/pcapng_reader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/streams/stream_kinds.h"

namespace qiv::pcapng {
namespace {

constexpr size_t kReadBuffer = 32 * 1024;
// This type and the next are known only so that next() can refuse them by name. Passed over as
// unused blocks, their packets would go missing unnoticed.
constexpr uint32_t kObsoletePacket = 0x00000002;
constexpr uint32_t kSimplePacket = 0x00000003;
constexpr uint16_t kIfTsoffset = 14;
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;        // the older pcap format, microseconds
constexpr uint32_t kPcapMagicNs = 0xA1B23C4D;      // and nanoseconds
constexpr uint64_t kNsPerSecond = 1000000000ull;

// Put together byte by byte, so the result doesn't depend on the host's byte order and p needs no
// alignment.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[0]) << 24;
}

// A text from the file, fit to print: bytes outside printable ASCII become '?'.
void printable(const char* in, char* out, size_t outLen) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < outLen; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

// Copies an option's value into a NUL-terminated text; false when it does
// not fit (or holds a NUL: such a text means something else than it shows).
bool optionText(const uint8_t* v, uint16_t len, char* out, size_t outLen) {
  // A length equal to outLen is refused too, as the NUL needs a byte: a name of 31 bytes fits the
  // 32-byte buffer, one of 32 does not.
  if (len >= outLen || std::memchr(v, '\0', len) != nullptr) return false;
  std::memcpy(out, v, len);
  out[len] = '\0';
  return true;
}

// Plain fseek takes a long, which has 32 bits on Windows and could not reach past 2 GB in a long
// recording.
int seekTo(std::FILE* f, uint64_t at) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(at), SEEK_SET);
#else
  return fseeko(f, static_cast<off_t>(at), SEEK_SET);
#endif
}

}  // namespace

// The table is made once and used again by each open. A constructor can't return a failure, so
// openFile() and openMemory() test for null.
Reader::Reader() {
  interfaces_ = static_cast<Interface*>(std::calloc(kMaxInterfaces, sizeof(Interface)));
}

// close() leaves interfaces_ and block_ in place for the next open, so they are freed here.
Reader::~Reader() {
  close();
  std::free(interfaces_);
  std::free(block_);
}

// Also the first step of both opens. Memory given to openMemory() is let go but not freed: it
// stays the caller's, and must outlive the reading. The reader is left failed, so next() answers
// Error until an open succeeds.
void Reader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  mem_ = nullptr;
  memSize_ = 0;
  inMemory_ = false;
  std::free(rbuf_);
  rbuf_ = nullptr;
  rbufLen_ = rbufAt_ = 0;
  pos_ = firstBlockAt_ = 0;
  interfaceCount_ = 0;
  failed_ = true;
  std::snprintf(error_, sizeof error_, "no file is open");
}

// Puts the file's name before the message and returns false, so that a check can end with "return
// fail(...)". The failure lasts until a rewind() or a new open clears it. If the name alone fills
// error_, the message is left out.
bool Reader::fail(const char* fmt, ...) {
  int n = std::snprintf(error_, sizeof error_, "%s: ", name_);
  va_list ap;
  va_start(ap, fmt);
  if (n >= 0 && static_cast<size_t>(n) < sizeof error_) std::vsnprintf(error_ + n, sizeof error_ - n, fmt, ap);
  va_end(ap);
  failed_ = true;
  return false;
}

bool Reader::openFile(const char* path) {
  close();
  std::snprintf(name_, sizeof name_, "%s", path);
  if (interfaces_ == nullptr) return fail("out of memory");
  errno = 0;
  file_ = std::fopen(path, "rb");
  if (file_ == nullptr) return fail("cannot open: %s", std::strerror(errno));
  rbuf_ = static_cast<uint8_t*>(std::malloc(kReadBuffer));
  if (rbuf_ == nullptr) return fail("out of memory");
  // Cleared only now that the file and its buffer are there; until here the reader keeps the
  // failed state that close() set.
  failed_ = false;
  return readSectionHeader();
}

bool Reader::openMemory(const uint8_t* data, size_t size, const char* name) {
  close();
  std::snprintf(name_, sizeof name_, "%s", name);
  if (interfaces_ == nullptr) return fail("out of memory");
  mem_ = data;
  memSize_ = size;
  inMemory_ = true;
  failed_ = false;
  return readSectionHeader();
}

// Goes back to the first block after the section header. The header is not read again, so swap_
// keeps the byte order found at the open.
bool Reader::rewind() {
  if (file_ == nullptr && !inMemory_) return fail("no file is open");
  if (file_ != nullptr) {
    if (seekTo(file_, firstBlockAt_) != 0) return fail("cannot go back to its start: %s", std::strerror(errno));
    // A seek clears the end-of-file mark but not the error mark. An old error left standing would
    // make readExact() report a failed read at the file's plain end.
    std::clearerr(file_);
    rbufLen_ = rbufAt_ = 0;
  }
  pos_ = firstBlockAt_;
  // The interface blocks will be read again; if the old entries still counted, onInterface() would
  // refuse each as a duplicate.
  interfaceCount_ = 0;
  failed_ = false;
  return true;
}

// Reads n bytes or returns false, for one of three reasons: the data ended exactly here (*atEnd is
// true), it ended part way (*atEnd is false), or the read itself failed, in which case failed_ is
// set and the message is already written. Callers test failed_ before they write a message of
// their own.
bool Reader::readExact(uint8_t* out, size_t n, bool* atEnd) {
  *atEnd = false;
  if (file_ == nullptr) {
    if (!inMemory_) return false;
    // Compared by subtraction so that a large n can't overflow a sum; pos_ moves only after such a
    // test, so it never passes memSize_.
    if (memSize_ - pos_ < n) {
      *atEnd = pos_ == memSize_;
      return false;
    }
    std::memcpy(out, mem_ + pos_, n);
    pos_ += n;
    return true;
  }
  size_t got = 0;
  while (got < n) {
    // The buffer is refilled only when used up, so one request may take the buffer's last bytes
    // and go on in the next fill.
    if (rbufAt_ == rbufLen_) {
      errno = 0;
      rbufLen_ = std::fread(rbuf_, 1, kReadBuffer, file_);
      rbufAt_ = 0;
      if (rbufLen_ == 0) {
        if (std::ferror(file_)) return fail("cannot read at byte %" PRIu64 ": %s", pos_ + got, std::strerror(errno));
        *atEnd = got == 0;
        pos_ += got;
        return false;
      }
    }
    size_t take = rbufLen_ - rbufAt_ < n - got ? rbufLen_ - rbufAt_ : n - got;
    std::memcpy(out + got, rbuf_ + rbufAt_, take);
    rbufAt_ += take;
    got += take;
  }
  pos_ += n;
  return true;
}

// Passes over n bytes. Past the file's end it may succeed: the read of the
// block's trailing length after it then finds the end.
bool Reader::skipExact(uint64_t n) {
  if (file_ == nullptr) {
    if (!inMemory_ || memSize_ - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // A skip inside the buffer only moves its index. A longer one seeks from pos_, because the FILE
  // itself stands ahead by the bytes buffered: at pos_ 100 with 50 buffered, skipping 200 must
  // seek to 300, while the FILE stands at 150.
  size_t buffered = rbufLen_ - rbufAt_;
  if (n <= buffered) {
    rbufAt_ += static_cast<size_t>(n);
    pos_ += n;
    return true;
  }
  if (seekTo(file_, pos_ + n) != 0) return fail("cannot seek to byte %" PRIu64 ": %s", pos_ + n, std::strerror(errno));
  // The buffered bytes belong to the place before the seek; kept, they would be handed out as the
  // bytes at the new position.
  rbufLen_ = rbufAt_ = 0;
  pos_ += n;
  return true;
}

// Numbers in the section's byte order, whatever the host's.
uint16_t Reader::u16(const uint8_t* p) const {
  // swap_ means a big-endian section, not one that differs from the host.
  return swap_ ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Reader::u32(const uint8_t* p) const { return swap_ ? be32(p) : le32(p); }
uint64_t Reader::u64(const uint8_t* p) const {
  // 64-bit option values are whole numbers in the section's byte order.
  return swap_ ? static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4)
               : static_cast<uint64_t>(le32(p + 4)) << 32 | le32(p);
}

// Hands each option's code, value and length to f, up to the end option or the block's end; a list
// without an end option, or no list at all, is accepted. f returns false to stop, and must have
// called fail() by then, since the caller reports an error on false.
template <typename F>
bool Reader::eachOption(const uint8_t* p, const uint8_t* end, uint64_t blockAt, F&& f) {
  while (end - p >= 4) {
    uint16_t code = u16(p);
    uint16_t len = u16(p + 2);
    p += 4;
    if (code == kOptEnd) return true;
    // Values are padded to 4 bytes, but the length doesn't count the padding: a 5-byte value takes
    // (5 + 3) & ~3 = 8 bytes. The padded size is what must fit, or p would step past end.
    size_t padded = (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
    if (padded > static_cast<size_t>(end - p))
      return fail("an option (code %u, %u bytes) of the block at byte %" PRIu64 " runs past the block's end", code,
                  len, blockAt);
    if (!f(code, p, len)) return false;
    p += padded;
  }
  if (p != end) return fail("the options of the block at byte %" PRIu64 " end in the middle of an option", blockAt);
  return true;
}

// Finds the section's byte order, which u16(), u32() and u64() need, so it must succeed before any
// other block is read.
bool Reader::readSectionHeader() {
  uint8_t head[12];
  bool atEnd = false;
  if (!readExact(head, sizeof head, &atEnd)) {
    if (failed_) return false;
    return fail(atEnd ? "the file is empty: not a pcapng file" : "not a pcapng file (shorter than a section header)");
  }
  if (le32(head) != kSectionHeader) {  // the same in both byte orders
    const uint32_t le = le32(head), be = be32(head);
    if (le == kPcapMagic || le == kPcapMagicNs || be == kPcapMagic || be == kPcapMagicNs)
      return fail("a pcap file, not pcapng (the recordings are pcapng)");
    return fail("not a pcapng file (it starts with %02x %02x %02x %02x, not a section header)", head[0], head[1],
                head[2], head[3]);
  }
  // Only the right byte order gives the magic back. Until it is known, the fields are read with
  // le32() and be32() directly.
  if (le32(head + 8) == kByteOrderMagic) {
    swap_ = false;
  } else if (be32(head + 8) == kByteOrderMagic) {
    swap_ = true;
  } else {
    return fail("not a pcapng file (its byte-order magic is %02x %02x %02x %02x)", head[8], head[9], head[10],
                head[11]);
  }
  uint32_t total = u32(head + 4);
  // The least length is 28: type, length and magic (12), version (4), section length (8) and
  // trailing length (4). The upper limit is tested before memory is asked for.
  if (total < 28 || total % 4 != 0 || total > kMaxBlockBytes)
    return fail("its section header says it is %u bytes long (a multiple of 4 from 28 to %u)", total,
                kMaxBlockBytes);
  uint32_t rest = total - 12;  // version, section length, options, trailing length
  // block_ only grows. The result goes to b first, so that when realloc fails the old buffer is
  // still held and the destructor can free it.
  if (blockCap_ < rest) {
    uint8_t* b = static_cast<uint8_t*>(std::realloc(block_, rest));
    if (b == nullptr) return fail("out of memory");
    block_ = b;
    blockCap_ = rest;
  }
  if (!readExact(block_, rest, &atEnd)) {
    if (failed_) return false;
    return fail("the file ends inside its section header");
  }
  if (u32(block_ + rest - 4) != total)
    return fail("its section header says %u bytes at its start and %u at its end", total, u32(block_ + rest - 4));
  uint16_t major = u16(block_), minor = u16(block_ + 2);
  if (major != kMajorVersion) return fail("pcapng version %u.%u; the reader takes version 1", major, minor);
  // The header's options are walked only to check their form; they start after 4 bytes of version
  // and 8 of section length.
  if (!eachOption(block_ + 12, block_ + rest - 4, 0, [](uint16_t, const uint8_t*, uint16_t) { return true; }))
    return false;
  firstBlockAt_ = pos_;
  return true;
}

// Reads on until it has a block the reader uses, an end or an error. A packet's bytes point into
// block_, which the next call may overwrite or move, so they must be used or copied before it.
Item Reader::next() {
  for (;;) {
    if (failed_) return Item::Error;
    const uint64_t at = pos_;
    uint8_t head[8];
    bool atEnd = false;
    if (!readExact(head, sizeof head, &atEnd)) {
      // The end counts as regular only exactly between two blocks; even one byte of a further
      // header makes it a file cut short.
      if (atEnd) return Item::End;
      if (!failed_) fail("the file ends inside the header of the block at byte %" PRIu64 " (cut short?)", at);
      return Item::Error;
    }
    const uint32_t type = u32(head);
    const uint32_t total = u32(head + 4);
    // Tested before the length, because a new section may have the other byte order and its length
    // would then be misread. The type reads the same in both.
    if (type == kSectionHeader) {
      fail("a second section begins at byte %" PRIu64 "; a recording is one section", at);
      return Item::Error;
    }
    // An empty block has 12 bytes: type, length and trailing length. Without this test total - 12
    // below would wrap round to a huge number.
    if (total < 12 || total % 4 != 0) {
      fail("the block at byte %" PRIu64 " (type 0x%08x) says it is %u bytes long (a multiple of 4, at least 12)", at,
           type, total);
      return Item::Error;
    }
    if (type == kSimplePacket || type == kObsoletePacket) {
      fail("the block at byte %" PRIu64 " is a %s packet block, which has no %s: not a recording of this project", at,
           type == kSimplePacket ? "simple" : "obsolete", type == kSimplePacket ? "time stamp" : "drop count");
      return Item::Error;
    }
    const bool used = type == kInterfaceDescription || type == kEnhancedPacket || type == kInterfaceStatistics;
    uint32_t trailer = 0;
    // Blocks of other types are passed over without being loaded, so kMaxBlockBytes doesn't bind
    // them. Their trailing length is still compared, which also shows when the file ended during
    // the skip.
    if (!used) {
      uint8_t tail[4];
      if (!skipExact(total - 12) || !readExact(tail, 4, &atEnd)) {
        if (!failed_) fail("the file ends inside the block at byte %" PRIu64 " (type 0x%08x, %u bytes)", at, type, total);
        return Item::Error;
      }
      trailer = u32(tail);
      if (trailer != total) {
        fail("the block at byte %" PRIu64 " says %u bytes at its start and %u at its end", at, total, trailer);
        return Item::Error;
      }
      continue;
    }
    if (total > kMaxBlockBytes) {
      fail("the block at byte %" PRIu64 " (type 0x%08x) is %u bytes long; the reader takes blocks of up to %u", at,
           type, total, kMaxBlockBytes);
      return Item::Error;
    }
    const uint32_t body = total - 12;
    // Room for the body and the 4 bytes of trailing length, which are read together.
    if (blockCap_ < body + 4) {
      uint8_t* b = static_cast<uint8_t*>(std::realloc(block_, body + 4));
      if (b == nullptr) {
        fail("out of memory");
        return Item::Error;
      }
      block_ = b;
      blockCap_ = body + 4;
    }
    if (!readExact(block_, body + 4, &atEnd)) {
      if (!failed_) fail("the file ends inside the block at byte %" PRIu64 " (type 0x%08x, %u bytes)", at, type, total);
      return Item::Error;
    }
    trailer = u32(block_ + body);
    if (trailer != total) {
      fail("the block at byte %" PRIu64 " says %u bytes at its start and %u at its end", at, total, trailer);
      return Item::Error;
    }
    switch (type) {
      case kInterfaceDescription:
        return onInterface(block_, body, at) ? Item::Interface : Item::Error;
      case kEnhancedPacket:
        return onPacket(block_, body, at) ? Item::Packet : Item::Error;
      // Only statistics blocks come here: the test of `used` let three types through, and the
      // other two have their own cases.
      default:
        return onStatistics(block_, body, at) ? Item::Statistics : Item::Error;
    }
  }
}

// Checks an interface block and adds it to the table. The entry is built in a local and stored
// last, so a refused block leaves the table as it was. Its index is its place in the file's order,
// which is how packets and statistics refer to it.
bool Reader::onInterface(const uint8_t* b, uint32_t len, uint64_t at) {
  const uint32_t index = interfaceCount_;
  if (len < 8) return fail("interface %u (block at byte %" PRIu64 ") is too short", index, at);
  if (index == kMaxInterfaces) return fail("more than %u interfaces (block at byte %" PRIu64 ")", kMaxInterfaces, at);
  const uint16_t link = u16(b);
  const uint32_t snaplen = u32(b + 4);
  if (link != kLinkType)
    return fail("interface %u (block at byte %" PRIu64 ") has link type %u; the project's records have link type %u "
                "(LINKTYPE_USER0)",
                index, at, link, kLinkType);
  char name[kInterfaceNameSize] = "";
  char description[kInterfaceDescriptionSize] = "";
  bool haveName = false, haveDescription = false;
  Interface ifc{};
  ifc.unitsPerSecond = 1000000;  // pcapng's default: microseconds
  bool ok = eachOption(b + 8, b + len, at, [&](uint16_t code, const uint8_t* v, uint16_t n) {
    switch (code) {
      case kIfName:
        if (haveName) return fail("interface %u (block at byte %" PRIu64 ") has two names", index, at);
        if (!optionText(v, n, name, sizeof name))
          return fail("interface %u (block at byte %" PRIu64 ") has a name of %u bytes, not qiv-<card>-<port>-<kind>",
                      index, at, n);
        haveName = true;
        return true;
      case kIfDescription:
        if (haveDescription) return fail("interface %u (block at byte %" PRIu64 ") has two descriptions", index, at);
        if (!optionText(v, n, description, sizeof description))
          return fail("interface %u (block at byte %" PRIu64 ") has a description of %u bytes, not the project's",
                      index, at, n);
        haveDescription = true;
        return true;
      case kIfTsresol: {
        if (n != 1) return fail("interface %u (block at byte %" PRIu64 "): if_tsresol has %u bytes, not 1", index, at, n);
        // The top bit marks a resolution as a power of two; without it the value is a negative
        // power of ten.
        if (v[0] & 0x80)
          return fail("interface %u (block at byte %" PRIu64 "): time stamps in units of 2^-%u s are not taken", index,
                      at, v[0] & 0x7F);
        // At most 9 keeps unitsPerSecond within 10^9, so the factor in toNs() is a whole number of
        // at least 1. A value of 6 gives 1,000,000 units a second.
        if (v[0] > 9)
          return fail("interface %u (block at byte %" PRIu64 "): time stamps finer than nanoseconds (10^-%u s) are "
                      "not taken",
                      index, at, v[0]);
        uint64_t u = 1;
        for (int i = 0; i < v[0]; ++i) u *= 10;
        ifc.unitsPerSecond = u;
        return true;
      }
      case kIfTsoffset:
        if (n != 8) return fail("interface %u (block at byte %" PRIu64 "): if_tsoffset has %u bytes, not 8", index, at, n);
        ifc.offsetSeconds = static_cast<int64_t>(u64(v));
        // The limit of 2^32 seconds lets toNs() multiply by 10^9 without overflow: the product is
        // about 4.29 * 10^18, and a signed 64-bit number holds about 9.22 * 10^18.
        if (ifc.offsetSeconds < -(INT64_C(1) << 32) || ifc.offsetSeconds > (INT64_C(1) << 32))
          return fail("interface %u (block at byte %" PRIu64 "): if_tsoffset %" PRId64 " s is out of range", index, at,
                      ifc.offsetSeconds);
        return true;
      default:
        return true;
    }
  });
  if (!ok) return false;
  char shown[kInterfaceDescriptionSize];
  if (!haveName)
    return fail("interface %u (block at byte %" PRIu64 ") has no name; the project's are qiv-<card>-<port>-<kind>", index,
                at);
  if (!parseInterfaceName(name, &ifc.card, &ifc.port, &ifc.kind)) {
    // The name comes from the file, so it is made printable before it goes into a message. Later
    // messages show it as it is, since by then it has parsed.
    printable(name, shown, sizeof shown);
    return fail("interface %u (block at byte %" PRIu64 ") is named '%s', not qiv-<card>-<port>-<kind>", index, at, shown);
  }
  std::memcpy(ifc.name, name, sizeof ifc.name);
  if (!haveDescription)
    return fail("interface %u (%s) has no description; the project's say card, model, port, kind and record size",
                index, name);
  uint16_t dCard, dPort;
  uint32_t dKind;
  if (!parseInterfaceDescription(description, &dCard, &ifc.model, &dPort, &dKind, &ifc.recordSize)) {
    printable(description, shown, sizeof shown);
    return fail("interface %u (%s): its description '%s' is not 'card C, model M, port P, kind K, N-byte records'",
                index, name, shown);
  }
  // Card, port and kind stand in both texts and must agree. Model and record size come from the
  // description alone.
  if (dCard != ifc.card || dPort != ifc.port || dKind != ifc.kind)
    return fail("interface %u (%s): its description names card %u, port %u, kind %u", index, name, dCard, dPort, dKind);
  const StreamKindInfo* k = streamKindInfo(ifc.kind);
  if (k == nullptr || k->recordSize == 0)
    return fail("interface %u (%s): kind %u is no stream kind with records", index, name, ifc.kind);
  // From here on recordSize is the size this build knows for the kind, so onPacket() needs to
  // compare a packet only with the interface.
  if (ifc.recordSize != k->recordSize)
    return fail("interface %u (%s): its description says %u-byte records; records of kind %u are %u bytes", index,
                name, ifc.recordSize, ifc.kind, k->recordSize);
  // A snap length of 0 means no limit. A smaller one than the record would mean that packets were
  // cut.
  if (snaplen != 0 && snaplen < ifc.recordSize)
    return fail("interface %u (%s) keeps at most %u bytes of a packet, less than its %u-byte records", index, name,
                snaplen, ifc.recordSize);
  ifc.presenceOffset = k->presenceOffset;
  // One stream may have one interface in a file; otherwise its records and losses would be split
  // between two.
  for (uint32_t i = 0; i < index; ++i) {
    const Interface& o = interfaces_[i];
    if (o.card == ifc.card && o.port == ifc.port && o.kind == ifc.kind)
      return fail("interfaces %u and %u both are %s", i, index, name);
  }
  interfaces_[index] = ifc;
  interfaceCount_ = index + 1;
  return true;
}

// Turns a time stamp into nanoseconds since 1970 and refuses what doesn't fit. With microsecond
// stamps mul is 1000, so 1,500,000 units become 1,500,000,000 ns; an offset of 2 s makes that
// 3,500,000,000.
bool Reader::toNs(const Interface& ifc, uint64_t units, uint64_t at, uint64_t* ns) {
  const uint64_t mul = kNsPerSecond / ifc.unitsPerSecond;  // a power of 10 from 1 to 10^9
  if (units > UINT64_MAX / mul) return fail("the time stamp of the block at byte %" PRIu64 " is out of range", at);
  uint64_t t = units * mul;
  if (ifc.offsetSeconds != 0) {
    const int64_t off = ifc.offsetSeconds * static_cast<int64_t>(kNsPerSecond);  // |off| < 2^62
    // A negative offset must not take the time below zero, nor a positive one past the top of 64
    // bits; both are tested before the sum, as unsigned numbers wrap silently.
    if (off < 0 ? t < static_cast<uint64_t>(-off) : t > UINT64_MAX - static_cast<uint64_t>(off))
      return fail("the time stamp of the block at byte %" PRIu64 " is out of range", at);
    t = off < 0 ? t - static_cast<uint64_t>(-off) : t + static_cast<uint64_t>(off);
  }
  *ns = t;
  return true;
}

// The body starts with 20 bytes: interface, time (high word, then low), captured length and
// original length. The record follows, padded to 4 bytes, and then the options.
bool Reader::onPacket(const uint8_t* b, uint32_t len, uint64_t at) {
  if (len < 20) return fail("the packet block at byte %" PRIu64 " is too short", at);
  const uint32_t index = u32(b);
  if (index >= interfaceCount_)
    return fail("the packet at byte %" PRIu64 " belongs to interface %u, but %u interface%s described before it", at,
                index, interfaceCount_, interfaceCount_ == 1 ? " is" : "s are");
  const Interface& ifc = interfaces_[index];
  const uint64_t units = static_cast<uint64_t>(u32(b + 4)) << 32 | u32(b + 8);
  const uint32_t captured = u32(b + 12);
  const uint32_t original = u32(b + 16);
  const uint32_t room = len - 20;
  // The plain length is tested first because rounding up can wrap: 0xFFFFFFFE + 3 is 1 in 32 bits,
  // which rounds down to 0 and would seem to fit.
  if (captured > room || ((captured + 3u) & ~3u) > room)
    return fail("the packet at byte %" PRIu64 " says it holds %u bytes, but its block has room for %u", at, captured,
                room);
  if (captured != ifc.recordSize)
    return fail("the packet at byte %" PRIu64 " of interface %u (%s) holds %u bytes; the stream's records are %u bytes",
                at, index, ifc.name, captured, ifc.recordSize);
  if (original != captured)
    return fail("the packet at byte %" PRIu64 " of interface %u (%s) was %u bytes long and %u of them were kept; "
                "records are kept whole",
                at, index, ifc.name, original, captured);
  Packet p{};
  p.interface = index;
  p.bytes = b + 20;
  p.length = captured;
  p.offset = at;
  if (!toNs(ifc, units, at, &p.timeNs)) return false;
  // The options start after the padded record: one of 54 bytes is padded to 56, so they begin at b
  // + 76.
  const uint8_t* opts = b + 20 + ((captured + 3u) & ~3u);
  bool ok = eachOption(opts, b + len, at, [&](uint16_t code, const uint8_t* v, uint16_t n) {
    if (code != kEpbDropCount) return true;
    if (n != 8) return fail("the packet at byte %" PRIu64 ": epb_dropcount has %u bytes, not 8", at, n);
    if (p.hasDropCount) return fail("the packet at byte %" PRIu64 " has two drop counts", at);
    // Set apart from the count itself, so that a caller can tell a count of 0 from none given.
    p.hasDropCount = true;
    p.dropCount = u64(v);
    return true;
  });
  if (!ok) return false;
  // Stored only when the whole block has passed, so a refused packet never replaces the last good
  // one.
  packet_ = p;
  return true;
}

// The body starts with 12 bytes, the interface and the time in two words, and the options follow.
// The time is converted with that interface's own resolution and offset, so its description must
// come earlier in the file.
bool Reader::onStatistics(const uint8_t* b, uint32_t len, uint64_t at) {
  if (len < 12) return fail("the statistics block at byte %" PRIu64 " is too short", at);
  Statistics s{};
  s.interface = u32(b);
  if (s.interface >= interfaceCount_)
    return fail("the statistics at byte %" PRIu64 " are of interface %u, but %u interface%s described before them",
                at, s.interface, interfaceCount_, interfaceCount_ == 1 ? " is" : "s are");
  if (!toNs(interfaces_[s.interface], static_cast<uint64_t>(u32(b + 4)) << 32 | u32(b + 8), at, &s.timeNs))
    return false;
  bool ok = eachOption(b + 12, b + len, at, [&](uint16_t code, const uint8_t* v, uint16_t n) {
    // The start and end times are checked for their length, but their values are not kept. A count
    // that is absent leaves its has flag false.
    if (code != kIsbIfRecv && code != kIsbIfDrop && code != kIsbStartTime && code != kIsbEndTime) return true;
    if (n != 8)
      return fail("the statistics at byte %" PRIu64 ": option %u has %u bytes, not 8", at, code, n);
    if (code == kIsbIfRecv) {
      s.hasReceived = true;
      s.received = u64(v);
    } else if (code == kIsbIfDrop) {
      s.hasDropped = true;
      s.dropped = u64(v);
    }
    return true;
  });
  if (!ok) return false;
  stats_ = s;
  return true;
}

}  // namespace qiv::pcapng
