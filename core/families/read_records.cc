// The batch read request (type kTypeReadRecords): as many records of one of the
// client's subscriptions as fit in the request block, in one request. The
// records, their order and their overflow marks are those that the family's
// one-record read would hand out one request at a time; subtype 1 adds each
// record's stamp after the records. Also the ring requests (257, 258), the
// server's clock (260) and the filters (261).
//
// Every offset is a constant of the request format; the block supplies only
// values (card, port, kind, the most records wanted), and the records and
// stamps go no further than the block's end.
#include "core/families/families.h"
#include <cstring>

#include "core/streams/ring_shared.h"
#include "core/streams/streams.h"

namespace qiv {

void serveReadRecordsRequest(const RequestBlock& block, uint32_t clientPid) {
  const uint16_t subtype = block.subtype();
  if (subtype != kSubtypeBatchPlain && subtype != kSubtypeBatchStamped) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  const uint32_t kind = block.u32(kOffBatchKind);
  uint32_t most = block.u32(kOffBatchMax);
  // Subtype 1: no more records than leave room for their stamps behind them.
  constexpr uint32_t kMostStamped = kBatchRecordSpace / kBatchStampBytes;
  uint64_t stamps[kMostStamped];
  const bool stamped = subtype == kSubtypeBatchStamped;
  if (stamped) {
    const StreamKindInfo* info = streamKindInfo(kind);
    const uint32_t room = info != nullptr ? batchStampedRoom(info->recordSize) : 0;
    if (room != 0 && (most == 0 || most > room)) most = room;
  }
  RecordBatch batch;
  int32_t r = readRecords(clientPid, block.card(), block.port(), kind, block.at(kOffBatchRecords),
                          kBatchRecordSpace, most, &batch, stamped ? stamps : nullptr);
  block.setU32(kOffBatchCount, batch.count);
  block.setU32(kOffBatchRecordSize, batch.recordSize);
  block.setU32(kOffBatchLost, batch.lostCount);
  block.setU32(kOffBatchRemaining, batch.remaining);
  block.setU32(kOffBatchReserved, 0);
  block.setU32(kOffBatchReserved + 4, 0);
  if (stamped) {
    const uint32_t at = batchStampsAt(batch.count, batch.recordSize);
    block.setU32(kOffBatchStampsAt, at);
    if (batch.count != 0 && at + batch.count * kBatchStampBytes <= kRequestBlockSize)
      std::memcpy(block.at(at), stamps, static_cast<size_t>(batch.count) * kBatchStampBytes);
  }
  block.setResult(r);
}

// The ring settings of one subscription (type kTypeRingCapacity): subtype 0
// its size, for a client that reads in bursts and needs a ring that holds
// more than the made size; subtype 1 its wake fill; subtype 2 its latency
// budget. Every out field lies at a fixed offset below 564.
void serveRingCapacityRequest(const RequestBlock& block, uint32_t clientPid) {
  const uint16_t subtype = block.subtype();
  if (subtype != kSubtypeRingSize && subtype != kSubtypeWakeFill && subtype != kSubtypeLatencyBudget) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  RingSize ring;
  const uint32_t kind = block.u32(kOffRingKind), wanted = block.u32(kOffRingWanted);
  int32_t r = subtype == kSubtypeRingSize ? setRingCapacity(clientPid, block.card(), block.port(), kind, wanted, &ring)
              : subtype == kSubtypeWakeFill
                  ? setWakeFill(clientPid, block.card(), block.port(), kind, wanted, &ring)
                  : setLatencyBudget(clientPid, block.card(), block.port(), kind, wanted, &ring);
  block.setU32(kOffRingCapacity, ring.capacity);
  block.setU32(kOffRingCount, ring.count);
  block.setU32(kOffRingLost, ring.lostCount);
  block.setU32(kOffRingMax, ring.maxCapacity);
  block.setU32(kOffRingAvailable, ring.available);
  block.setU32(kOffRingWakeFill, ring.wakeFill);
  block.setU32(kOffRingBudget, ring.budgetUs);
  block.setResult(r);
}

// A subscription's filters (type kTypeStreamFilter): subtype 0 replaces the
// list, subtype 1 answers it. The entries are read from fixed offsets
// within their 32 places; the count is checked before any is read.
void serveStreamFilterRequest(const RequestBlock& block, uint32_t clientPid) {
  const uint16_t subtype = block.subtype();
  if (subtype != kSubtypeFilterSet && subtype != kSubtypeFilterQuery) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  const uint32_t count = block.u32(kOffFilterCount);
  filter::Entry entries[filter::kMaxFilterEntries];
  const uint32_t read = count <= filter::kMaxFilterEntries ? count : 0;
  for (uint32_t i = 0; i < read; ++i) entries[i] = filter::getEntry(block.at(kOffFilterEntries + i * kFilterEntryBytes));
  FilterAnswer a;
  int32_t r = setFilters(clientPid, block.card(), block.port(), block.u32(kOffFilterKind), subtype == kSubtypeFilterSet,
                         block.u32(kOffFilterMode), entries, count, &a);
  block.setU32(kOffFilterInForce, a.entries);
  block.setU32(kOffFilterModeInForce, a.mode);
  block.setU32(kOffFilterBadEntry, a.badEntry);
  block.setU32(kOffFilterWhy, a.why);
  block.setU64(kOffFilterFiltered, a.filtered);
  block.setResult(r);
}

// The direct ring read's hand-over (type kTypeMapRing): the client's ring of
// one subscription moves into a shared mapping, and the answer names it. The
// name goes no further than its 48 bytes at 560.
void serveMapRingRequest(const RequestBlock& block, uint32_t clientPid) {
  const uint16_t subtype = block.subtype();
  if (subtype != kSubtypeMapPlain && subtype != kSubtypeMapStamped) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  RingMap map;
  int32_t r = mapRing(clientPid, block.card(), block.port(), block.u32(kOffMapKind), &map,
                      subtype == kSubtypeMapStamped ? ring::kVersionStamped : ring::kVersion);
  static_assert(sizeof map.name == kMapNameSize);
  static_assert(kOffMapSlotBytes == kOffMapReserved, "subtype 1 tells the slot size where subtype 0 writes 0");
  block.setU32(kOffMapCapacity, map.capacity);
  block.setU32(kOffMapRecordSize, map.recordSize);
  block.setU32(kOffMapBytes, map.bytes);
  block.setU32(kOffMapEpoch, map.epoch);
  block.setU32(kOffMapHeaderBytes, r == RES_OK ? ring::kHeaderBytes : 0);
  block.setU32(kOffMapReserved, r == RES_OK ? map.slotBytes : 0);
  std::memcpy(block.at(kOffMapName), map.name, kMapNameSize);
  block.setResult(r);
}

// The server's clock (type kTypeServerClock): the pairing of the stamps'
// clock with the wall clock made at the start, and the clock now.
void serveServerClockRequest(const RequestBlock& block) {
  if (block.subtype() != 0) {
    block.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  const StampClock& c = stampClock();
  block.setU64(kOffClockStampAtStart, c.stampAtStart);
  block.setU64(kOffClockWallAtStart, c.wallAtStart);
  block.setU64(kOffClockNow, port::monotonicNs());
  block.setU32(kOffClockUncertainty, c.uncertaintyNs);
#ifdef _WIN32
  block.setU32(kOffClockSource, kClockPerformanceCounter);
#else
  block.setU32(kOffClockSource, kClockMonotonicLinux);
#endif
  block.setResult(RES_OK);
}

}  // namespace qiv
