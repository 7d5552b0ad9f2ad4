// The device request families: request types 1 to 7 and 16 to 21. Each
// family is a table with one row per subtype, run by one small interpreter.
#pragma once

#include <cstdint>

#include "core/channel/request_block.h"

namespace qiv {

// True for 1..7 and 16..21.
bool isFamilyType(uint16_t type);
// Serves one family request in place and writes `result`.
void serveFamilyRequest(const RequestBlock& block, uint32_t clientPid);
// Serves one batch read (type kTypeReadRecords) in place and writes `result`.
void serveReadRecordsRequest(const RequestBlock& block, uint32_t clientPid);
// Serves one ring-size request (type kTypeRingCapacity) in place and writes
// `result`.
void serveRingCapacityRequest(const RequestBlock& block, uint32_t clientPid);
// Serves one filter request (type kTypeStreamFilter) in place and writes `result`.
void serveStreamFilterRequest(const RequestBlock& block, uint32_t clientPid);
// Serves one map request (type kTypeMapRing) in place and writes `result`.
void serveMapRingRequest(const RequestBlock& block, uint32_t clientPid);
// Serves the server's clock (type kTypeServerClock) in place and writes `result`.
void serveServerClockRequest(const RequestBlock& block);

}  // namespace qiv
