// The record layout of the simulated device library (devsim/). The device
// library lays out a stream's records as it likes and the server looks only
// at the presence field; the project's tools read these fields when they show
// or check records of the simulated cards. Little-endian; the presence field
// is a u32 at the kind's presenceOffset (4 or 2, core/streams/stream_kinds.h).
#pragma once

#include <cstdint>

namespace qiv::sim {

constexpr uint32_t kRecSizeAt = 0;       // u16 record size
constexpr uint32_t kRecCardAt = 8;       // u16 card
constexpr uint32_t kRecPortAt = 10;      // u16 port
constexpr uint32_t kRecKindAt = 12;      // u32 stream kind
constexpr uint32_t kRecSeqAt = 16;       // u32 sequence number, from 1, per stream
constexpr uint32_t kRecTimeAt = 20;      // u64 microseconds of the monotonic clock
constexpr uint32_t kRecPayloadAt = 28;   // byte i (i >= 28) = (sequence + i) & 0xFF
constexpr uint32_t kPresent = 1;         // the presence value of a record with data

}  // namespace qiv::sim
