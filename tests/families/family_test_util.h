// Helpers of the family tests: a request block of exactly 10000 bytes (so the
// address sanitizer sees any access past it), raw little-endian reads that do
// not go through the code under test, and one-time stream table set-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/channel/request_block.h"
#include "core/streams/streams.h"

namespace qiv::test {

inline void initStreamsOnce() {
  static const bool ok = streamsInit();
  ASSERT_TRUE(ok);
}

class Block {
 public:
  Block() : buf_(new uint8_t[kRequestBlockSize]) { std::memset(buf_.get(), 0, kRequestBlockSize); }
  uint8_t* data() { return buf_.get(); }
  RequestBlock rb() { return RequestBlock{buf_.get()}; }

  // Distinct, seed-dependent bytes everywhere, so every field has its own value.
  void fillPattern(uint32_t seed) {
    uint32_t x = seed * 2654435761u + 12345;
    for (uint32_t i = 0; i < kRequestBlockSize; i++) {
      x = x * 1103515245u + 12345;
      buf_[i] = static_cast<uint8_t>(x >> 16);
    }
  }
  void request(uint16_t type, uint16_t subtype) {
    put(kOffType, type, 2);
    put(kOffSubtype, subtype, 2);
  }
  void put(uint32_t off, uint64_t v, int width) {
    for (int i = 0; i < width; i++) buf_[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint64_t get(uint32_t off, int width) const { return le(buf_.get() + off, width); }
  int32_t result() const { return static_cast<int32_t>(get(kOffResult, 4)); }

  static uint64_t le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace qiv::test
