// The pcapng writer (pcapng_writer.h): blocks built whole in a buffer, handed
// to the output at block boundaries; the first failure sticks, and a file is
// cut back to its last whole block.
#include "capture/pcapng_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "capture/pcapng_format.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace qiv::pcapng {

static_assert(std::endian::native == std::endian::little, "the blocks are written in the machine's order");

namespace {

// Blocks gather here until this many bytes would be exceeded, or the caller
// flushes: a few hundred write calls a second at the highest rates.
constexpr size_t kBufferBytes = 1 << 20;

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~uint32_t{3}; }
constexpr uint32_t optionBytes(uint32_t valueBytes) { return 4 + pad4(valueBytes); }

#ifdef _WIN32
constexpr const char* kOs = "Windows";
#else
constexpr const char* kOs = "Linux";
#endif

// Fills a block in place, front to back.
struct BlockFill {
  uint8_t* at;
  void u16(uint16_t v) { std::memcpy(at, &v, 2); at += 2; }
  void u32(uint32_t v) { std::memcpy(at, &v, 4); at += 4; }
  void u64(uint64_t v) { std::memcpy(at, &v, 8); at += 8; }
  void time(uint64_t ns) {  // high word first, as the blocks and options keep times
    u32(static_cast<uint32_t>(ns >> 32));
    u32(static_cast<uint32_t>(ns));
  }
  void bytes(const void* p, uint32_t n) {
    std::memcpy(at, p, n);
    std::memset(at + n, 0, pad4(n) - n);
    at += pad4(n);
  }
  void option(uint16_t code, const void* p, uint32_t n) {
    u16(code);
    u16(static_cast<uint16_t>(n));
    bytes(p, n);
  }
  void optionU64(uint16_t code, uint64_t v) { option(code, &v, 8); }
  void optionTime(uint16_t code, uint64_t ns) {
    u16(code);
    u16(8);
    time(ns);
  }
  void end() { u32(0); }  // opt_endofopt: code 0, length 0
};

// The length of the whole blocks at the front of `p` (n bytes of blocks
// laid out back to back, the last one perhaps cut short).
size_t wholeBlocks(const uint8_t* p, size_t n) {
  size_t at = 0;
  while (n - at >= 12) {
    uint32_t len;
    std::memcpy(&len, p + at + 4, 4);
    if (len < 12 || len > n - at) break;
    at += len;
  }
  return at;
}

}  // namespace

Writer::~Writer() { close(); }

bool Writer::create(const char* path) {
  if (fd_ >= 0) close();
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  return attach(fd, true);
}

bool Writer::attach(int fd, bool owned) {
  if (fd_ >= 0) close();
  fd_ = fd;
  owned_ = owned;
  error_ = 0;
  written_ = 0;
  buffer_.clear();
  sizes_.clear();
  struct stat st;
  regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#ifdef _WIN32
  _setmode(fd, _O_BINARY);  // standard output too: no line-end translation
#endif
  return true;
}

uint32_t Writer::packetBlockBytes(uint32_t recordSize, bool withDropCount, uint32_t commentBytes) {
  const uint32_t options = (withDropCount ? optionBytes(8) : 0) + (commentBytes != 0 ? optionBytes(commentBytes) : 0);
  return 32 + pad4(recordSize) + (options != 0 ? options + 4 : 0);
}

uint32_t Writer::statisticsBlockBytes(bool withDrop) {
  return 24 + 3 * optionBytes(8) + (withDrop ? optionBytes(8) : 0) + 4;
}

void Writer::fail(int err) {
  if (error_ == 0) error_ = err != 0 ? err : EIO;
}

bool Writer::reserve(uint32_t bytes, uint8_t** at) {
  if (fd_ < 0 || error_ != 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  if (!buffer_.empty() && buffer_.size() + bytes > kBufferBytes && !flush()) return false;
  if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
  const size_t old = buffer_.size();
  buffer_.resize(old + bytes);
  *at = buffer_.data() + old;
  return true;
}

bool Writer::begin(const char* application, const StreamInterface* streams, uint32_t count) {
  const uint32_t appLen = static_cast<uint32_t>(std::strlen(application));
  const uint32_t osLen = static_cast<uint32_t>(std::strlen(kOs));
  const uint32_t shb = 28 + optionBytes(osLen) + optionBytes(appLen) + 4;
  uint8_t* p;
  if (!reserve(shb, &p)) return false;
  BlockFill f{p};
  f.u32(kSectionHeader);
  f.u32(shb);
  f.u32(kByteOrderMagic);
  f.u16(kMajorVersion);
  f.u16(kMinorVersion);
  f.u64(~uint64_t{0});  // section length: not known (the file is written as it goes)
  f.option(kShbOs, kOs, osLen);
  f.option(kShbUserAppl, application, appLen);
  f.end();
  f.u32(shb);
  for (uint32_t i = 0; i < count; ++i) {
    const StreamInterface& s = streams[i];
    char name[kInterfaceNameSize], description[kInterfaceDescriptionSize];
    interfaceName(s.card, s.port, s.kind, name);
    interfaceDescription(s.card, s.model, s.port, s.kind, s.recordSize, description);
    const uint32_t nameLen = static_cast<uint32_t>(std::strlen(name));
    const uint32_t descLen = static_cast<uint32_t>(std::strlen(description));
    const uint32_t idb = 20 + optionBytes(nameLen) + optionBytes(descLen) + optionBytes(1) + 4;
    if (!reserve(idb, &p)) return false;
    f.at = p;
    f.u32(kInterfaceDescription);
    f.u32(idb);
    f.u16(kLinkType);
    f.u16(0);
    f.u32(s.recordSize);  // snap length: a record is never cut
    f.option(kIfName, name, nameLen);
    f.option(kIfDescription, description, descLen);
    f.option(kIfTsresol, &kTsresolNanoseconds, 1);
    f.end();
    f.u32(idb);
    sizes_.push_back(s.recordSize);
  }
  return true;
}

bool Writer::packet(uint32_t iface, uint64_t timeNs, const void* record, uint32_t size, uint64_t dropCount,
                    const char* comment) {
  const size_t commentLen = comment != nullptr ? std::strlen(comment) : 0;
  if (iface >= sizes_.size() || size != sizes_[iface] || commentLen > 0xFFFF) {
    fail(EINVAL);
    return false;
  }
  const uint32_t bytes = packetBlockBytes(size, dropCount != 0, static_cast<uint32_t>(commentLen));
  uint8_t* p;
  if (!reserve(bytes, &p)) return false;
  BlockFill f{p};
  f.u32(kEnhancedPacket);
  f.u32(bytes);
  f.u32(iface);
  f.time(timeNs);
  f.u32(size);
  f.u32(size);
  f.bytes(record, size);
  if (dropCount != 0) f.optionU64(kEpbDropCount, dropCount);
  if (commentLen != 0) f.option(kOptComment, comment, static_cast<uint32_t>(commentLen));
  if (dropCount != 0 || commentLen != 0) f.end();
  f.u32(bytes);
  return true;
}

bool Writer::statistics(uint32_t iface, uint64_t startNs, uint64_t endNs, uint64_t received, bool dropKnown,
                        uint64_t dropped) {
  if (iface >= sizes_.size()) {
    fail(EINVAL);
    return false;
  }
  const uint32_t bytes = statisticsBlockBytes(dropKnown);
  uint8_t* p;
  if (!reserve(bytes, &p)) return false;
  BlockFill f{p};
  f.u32(kInterfaceStatistics);
  f.u32(bytes);
  f.u32(iface);
  f.time(endNs);
  f.optionTime(kIsbStartTime, startNs);
  f.optionTime(kIsbEndTime, endNs);
  f.optionU64(kIsbIfRecv, received);
  if (dropKnown) f.optionU64(kIsbIfDrop, dropped);
  f.end();
  f.u32(bytes);
  return true;
}

bool Writer::writeOut(const uint8_t* p, size_t n) {
  size_t done = 0;
  int err = 0;
  while (done < n) {
    size_t chunk = n - done;
    if (chunk > (1u << 30)) chunk = 1u << 30;
    if (testRoom_ >= 0 && chunk > static_cast<uint64_t>(testRoom_)) chunk = static_cast<size_t>(testRoom_);
    if (chunk == 0) {
      err = ENOSPC;
      break;
    }
#ifdef _WIN32
    const int got = ::_write(fd_, p + done, static_cast<unsigned>(chunk));
#else
    const ssize_t got = ::write(fd_, p + done, chunk);
#endif
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      err = got < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(got);
    if (testRoom_ >= 0) testRoom_ -= got;
  }
  if (err == 0) {
    written_ += n;
    return true;
  }
  // The output took `done` bytes: keep the whole blocks among them, and
  // (on a file) nothing after them.
  const size_t whole = wholeBlocks(p, done);
  if (regular_ && whole != done && ::ftruncate(fd_, static_cast<off_t>(written_ + whole)) != 0) {
    // The cut failed too: the file keeps the piece of a block at its end.
    written_ += done;
  } else {
    written_ += regular_ ? whole : done;
  }
  fail(err);
  return false;
}

bool Writer::flush() {
  if (fd_ < 0) return false;
  if (error_ != 0) return false;
  if (buffer_.empty()) return true;
  const bool ok = writeOut(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool Writer::close() {
  if (fd_ < 0) return error_ == 0;
  const bool ok = flush();
  buffer_.clear();
  if (owned_ && ::close(fd_) != 0 && ok) fail(errno);
  fd_ = -1;
  owned_ = false;
  return ok && error_ == 0;
}

}  // namespace qiv::pcapng
