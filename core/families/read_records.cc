// The batch read request (type kTypeReadRecords): as many records of one of the
// client's subscriptions as fit in the request block, in one request. The
// records, their order and their overflow marks are those that the family's
// one-record read would hand out one request at a time.
//
// Every offset is a constant of the request format; the block supplies only
// values (card, port, kind, the most records wanted), and the records go no
// further than the block's end.
#include "core/families/families.h"
#include <cstring>

#include "core/streams/ring_shared.h"
#include "core/streams/streams.h"

namespace qiv {

void serveReadRecordsRequest(const RequestBlock& block, uint32_t clientPid) {
  if (block.subtype() != 0) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  RecordBatch batch;
  int32_t r = readRecords(clientPid, block.card(), block.port(), block.u32(kOffBatchKind),
                          block.at(kOffBatchRecords), kBatchRecordSpace, block.u32(kOffBatchMax),
                          &batch);
  block.setU32(kOffBatchCount, batch.count);
  block.setU32(kOffBatchRecordSize, batch.recordSize);
  block.setU32(kOffBatchLost, batch.lostCount);
  block.setU32(kOffBatchRemaining, batch.remaining);
  block.setU32(kOffBatchReserved, 0);
  block.setU32(kOffBatchReserved + 4, 0);
  block.setResult(r);
}

// The ring settings of one subscription (type kTypeRingCapacity): subtype 0
// its size, for a client that reads in bursts and needs a ring that holds
// more than the made size; subtype 1 its wake fill. Every out field lies at a
// fixed offset below 560.
void serveRingCapacityRequest(const RequestBlock& block, uint32_t clientPid) {
  const uint16_t subtype = block.subtype();
  if (subtype != kSubtypeRingSize && subtype != kSubtypeWakeFill) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  RingSize ring;
  const uint32_t kind = block.u32(kOffRingKind), wanted = block.u32(kOffRingWanted);
  int32_t r = subtype == kSubtypeRingSize
                  ? setRingCapacity(clientPid, block.card(), block.port(), kind, wanted, &ring)
                  : setWakeFill(clientPid, block.card(), block.port(), kind, wanted, &ring);
  block.setU32(kOffRingCapacity, ring.capacity);
  block.setU32(kOffRingCount, ring.count);
  block.setU32(kOffRingLost, ring.lostCount);
  block.setU32(kOffRingMax, ring.maxCapacity);
  block.setU32(kOffRingAvailable, ring.available);
  block.setU32(kOffRingWakeFill, ring.wakeFill);
  block.setResult(r);
}

// The direct ring read's hand-over (type kTypeMapRing): the client's ring of
// one subscription moves into a shared mapping, and the answer names it. The
// name goes no further than its 48 bytes at 560.
void serveMapRingRequest(const RequestBlock& block, uint32_t clientPid) {
  if (block.subtype() != 0) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  RingMap map;
  int32_t r = mapRing(clientPid, block.card(), block.port(), block.u32(kOffMapKind), &map);
  static_assert(sizeof map.name == kMapNameSize);
  block.setU32(kOffMapCapacity, map.capacity);
  block.setU32(kOffMapRecordSize, map.recordSize);
  block.setU32(kOffMapBytes, map.bytes);
  block.setU32(kOffMapEpoch, map.epoch);
  block.setU32(kOffMapHeaderBytes, r == RES_OK ? ring::kHeaderBytes : 0);
  block.setU32(kOffMapReserved, 0);
  std::memcpy(block.at(kOffMapName), map.name, kMapNameSize);
  block.setResult(r);
}

}  // namespace qiv
