// Frames between the bridge and a session worker: a u32 length, then the
// payload, little-endian. A frame is at most kMaxFrame bytes; a decoder
// refuses anything that does not hold exactly what it says (a piece count
// above kMaxPieces, a length past the end, bytes left over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/remote_request.h"

namespace qiv::bridge {

constexpr uint32_t kMaxFrame = 64 * 1024;
std::vector<uint8_t> encodeRequest(const QueuedRequest& q);
bool decodeRequest(const uint8_t* p, size_t n, QueuedRequest* q);
std::vector<uint8_t> encodeAnswer(uint64_t id, const RemoteAnswer& a);
bool decodeAnswer(const uint8_t* p, size_t n, uint64_t* id, RemoteAnswer* a);

// Reads one frame's payload into *out with read(data, n, ctx), which reads
// exactly n bytes or fails; false at the end of the input, on a failure, or
// for a frame longer than kMaxFrame.
bool readFrame(bool (*read)(void*, size_t, void*), void* ctx, std::vector<uint8_t>* out);

}  // namespace qiv::bridge
