// The request block: the 10000-byte little-endian block a client shares with
// its session. The client writes it only before setting REQ, the server only
// between REQ and ACK, so no lock is needed.
#pragma once

#include <cstdint>
#include <cstring>

namespace qiv {

constexpr uint32_t kRequestBlockSize = 10000;
constexpr uint32_t kOffResult = 0;
constexpr uint32_t kOffType = 4;
constexpr uint32_t kOffSubtype = 6;
constexpr uint32_t kOffErrorText = 10;
constexpr uint32_t kErrorTextSize = 514;
constexpr uint32_t kOffArgs = 524;
constexpr uint32_t kOffCard = 524;
constexpr uint32_t kOffPort = 526;

constexpr uint16_t kTypeEndSession = 0xFFFF;

// Card management (type 0, core/channel/card_table.h has every row): the
// subtypes the project's own programs send.
constexpr uint16_t kTypeCardManagement = 0;
constexpr uint16_t kSubtypeOpenCard = 10;       // card at 524
constexpr uint16_t kSubtypeDeviceInfo = 11;     // card at 524; out: four u32 from 528
constexpr uint16_t kSubtypeCloseCard = 12;      // card at 524
constexpr uint16_t kSubtypeLastErrorText = 13;  // out: the session's last device error text at 10
constexpr uint32_t kOffDeviceInfo = 528;        // the device information: four u32
constexpr uint32_t kDeviceInfoWords = 4;
constexpr uint32_t kOffModelCode = 540;         // its fourth word: the card's model code
static_assert(kOffModelCode == kOffDeviceInfo + 4 * (kDeviceInfoWords - 1));

// A stream family's rows (core/families/family_tables.h): the set-event
// request takes the event's value (as the server knows it) at 528, and the
// one-record read answers the record from 528.
constexpr uint32_t kOffStreamEvent = 528;
constexpr uint32_t kOffRecord = 528;

// The batch read: many records of one subscription in one request. A server
// that does not know it answers 25, like any unknown type. Layout (docs/streams.md):
//   in:  subtype 0, card at 524, port at 526, u32 kind at 528,
//        u32 most records wanted at 532 (0: as many as fit)
//   out: u32 count at 536, u32 record size at 540, u32 lostCount at 544,
//        u32 records left at 548, 0 at 552 to 559, the records back to back from 560
constexpr uint16_t kTypeReadRecords = 0x0100;
constexpr uint32_t kOffBatchKind = 528;
constexpr uint32_t kOffBatchMax = 532;
constexpr uint32_t kOffBatchCount = 536;
constexpr uint32_t kOffBatchRecordSize = 540;
constexpr uint32_t kOffBatchLost = 544;
constexpr uint32_t kOffBatchRemaining = 548;
constexpr uint32_t kOffBatchReserved = 552;  // 8 bytes, written as 0
constexpr uint32_t kOffBatchRecords = 560;
constexpr uint32_t kBatchRecordSpace = kRequestBlockSize - kOffBatchRecords;
// Subtype 1, the stamped batch read: the same fields and records, and after
// the records each one's stamp (u64, the server's clock, type
// kTypeServerClock), in the same order, from the offset at 552 (u32, from the
// block's start: the records' end rounded up to 8); u32 0 at 556. A server
// without it answers 25, and the client reads with subtype 0 (no stamps).
constexpr uint16_t kSubtypeBatchPlain = 0;
constexpr uint16_t kSubtypeBatchStamped = 1;
constexpr uint32_t kOffBatchStampsAt = 552;  // subtype 1: where the stamps begin
constexpr uint32_t kBatchStampBytes = 8;
// Where the stamps of `count` records of `recordSize` bytes begin.
constexpr uint32_t batchStampsAt(uint32_t count, uint32_t recordSize) {
  return (kOffBatchRecords + count * recordSize + 7) & ~uint32_t{7};
}
// The most records of `recordSize` bytes a stamped answer holds.
constexpr uint32_t batchStampedRoom(uint32_t recordSize) {
  if (recordSize == 0) return 0;
  uint32_t n = kBatchRecordSpace / (recordSize + kBatchStampBytes);
  while (n > 0 && batchStampsAt(n, recordSize) + n * kBatchStampBytes > kRequestBlockSize) --n;
  return n;
}
static_assert(batchStampedRoom(288) == 31 && batchStampedRoom(54) == 152 && batchStampedRoom(4136) == 2);

// The ring settings of one subscription: subtype 0 its size (a larger or
// smaller ring), subtype 1 its wake fill (records the ring holds before the
// client's event is signalled), subtype 2 its latency budget (how long a
// record may wait below the wake fill before the client is woken). A server
// that does not know the type answers 25, one without budgets 25 to
// subtype 2. Layout (docs/streams.md):
//   in:  card at 524, port at 526, u32 kind at 528, u32 value wanted at 532
//        (records, or the wake fill; 0: change nothing, only answer)
//   out: u32 capacity at 536, u32 records in the ring at 540, u32 lostCount
//        at 544, u32 the most records a ring of the kind may hold at 548,
//        u32 the most this ring may hold now within the memory left for
//        larger rings at 552 (subtype 0; 0 for subtype 1), u32 wake fill at 556,
//        u32 the latency budget in microseconds at 560 (0: none; a server
//        without budgets leaves it as the client wrote it)
//   subtype 2: u32 at 532 the budget in microseconds, always set (0: none)
constexpr uint16_t kTypeRingCapacity = 0x0101;
constexpr uint16_t kSubtypeRingSize = 0;
constexpr uint16_t kSubtypeWakeFill = 1;
constexpr uint16_t kSubtypeLatencyBudget = 2;
constexpr uint32_t kOffRingBudget = 560;
constexpr uint32_t kOffRingKind = 528;
constexpr uint32_t kOffRingWanted = 532;
constexpr uint32_t kOffRingCapacity = 536;
constexpr uint32_t kOffRingCount = 540;
constexpr uint32_t kOffRingLost = 544;
constexpr uint32_t kOffRingMax = 548;
constexpr uint32_t kOffRingAvailable = 552;
constexpr uint32_t kOffRingWakeFill = 556;

// The direct ring read: moves the client's ring of one subscription into a
// shared mapping and tells its name, so the client takes records from it
// without a request per read. A server that does not know the type answers
// 25, and the client reads with the batch read. Layout (docs/streams.md):
//   in:  subtype 0, card at 524, port at 526, u32 kind at 528
//   out: u32 capacity at 536, u32 record size at 540, u32 mapping bytes at
//        544, u32 the mapping's epoch at 548, u32 header bytes at 552, 0 at
//        556, the mapping's name (48 bytes, NUL-filled) from 560
constexpr uint16_t kTypeMapRing = 0x0102;
// Subtype 1 maps the ring as version 2 (ring_shared.h): each slot holds a
// record and, at the record's size rounded up to 8, its stamp; the slot's
// bytes are in the header and also answered as u32 at 556; the mapping's
// bytes at 544 count the stamps. A server without it answers 25, and the
// client maps with subtype 0 (no stamps).
constexpr uint16_t kSubtypeMapPlain = 0;
constexpr uint16_t kSubtypeMapStamped = 1;
constexpr uint32_t kOffMapSlotBytes = 556;  // subtype 1: bytes per slot (a record and its stamp)
constexpr uint32_t kOffMapKind = 528;
constexpr uint32_t kOffMapCapacity = 536;
constexpr uint32_t kOffMapRecordSize = 540;
constexpr uint32_t kOffMapBytes = 544;
constexpr uint32_t kOffMapEpoch = 548;
constexpr uint32_t kOffMapHeaderBytes = 552;
constexpr uint32_t kOffMapReserved = 556;
constexpr uint32_t kOffMapName = 560;
constexpr uint32_t kMapNameSize = 48;

// A subscription's filters on its records' bytes (core/streams/record_filter.h):
// the fan-out stores into its ring only the records that pass. Subtype 0
// replaces the list (0 entries: no filters), subtype 1 only answers. A
// server without it answers 25. Layout (docs/streams.md):
//   in:  card at 524, port at 526, u32 kind at 528, u32 entries at 532
//        (at most 32), u32 mode at 536 (0 accept: a record passes when it
//        matches any entry; 1 reject: when it matches none), the entries
//        from 560, 12 bytes each: u16 offset, u8 width (1, 2, 4), u8 op (0
//        equal, 1 not equal), u32 mask, u32 value
//   out: u32 entries in force at 540, u32 their mode at 544, u32 the first
//        entry refused at 548 (the count for a bad count or mode; else
//        0xFFFFFFFF), u32 why at 552 (filter::Check; 0), u64 records kept
//        out since the stream was started at 1000
//   result: 1; 5 pass-through card; 6 no subscription or no records; 34;
//        46 no memory; 47 (RES_FILTER) a bad entry, count or mode: nothing changed
constexpr uint16_t kTypeStreamFilter = 0x0105;
constexpr uint16_t kSubtypeFilterSet = 0;
constexpr uint16_t kSubtypeFilterQuery = 1;
constexpr uint32_t kOffFilterKind = 528;
constexpr uint32_t kOffFilterCount = 532;
constexpr uint32_t kOffFilterMode = 536;
constexpr uint32_t kOffFilterInForce = 540;
constexpr uint32_t kOffFilterModeInForce = 544;
constexpr uint32_t kOffFilterBadEntry = 548;
constexpr uint32_t kOffFilterWhy = 552;
constexpr uint32_t kOffFilterEntries = 560;
constexpr uint32_t kFilterEntryBytes = 12;
constexpr uint32_t kOffFilterFiltered = 1000;
static_assert(kOffFilterEntries + 32 * kFilterEntryBytes <= kOffFilterFiltered);

// A session that the client library gave back to this server after the one
// it was logged in to went away tells the server so, once it has restored
// what it held (docs/channel.md, "Resuming sessions"). The server counts it
// for the operator (status block, control panel) and marks the session. A
// server without it answers 25, which the client takes as done. Layout:
//   in:  subtype 0, u32 at 528 the process id of the server the session was
//        lost from (0: not known), u32 at 532 how many times the session has
//        resumed (1: the first)
//   out: result 1; a session tells it once (a second time answers 1 and
//        counts nothing more)
constexpr uint16_t kTypeSessionResumed = 0x0103;
constexpr uint32_t kOffResumedFrom = 528;
constexpr uint32_t kOffResumedCount = 532;

// The server's clock: the clock that stamps every record (the machine's
// monotonic clock, port::monotonicNs) and its relation to the wall clock,
// taken once when the server started. A record's wall time is
// wallAtStart + (stamp - stampAtStart), in nanoseconds since 1970 UTC. A
// server without it answers 25 (its records carry no stamps either).
// Layout (docs/streams.md):
//   in:  subtype 0
//   out: u64 at 536 the clock at the pairing, u64 at 544 the wall clock at
//        the same moment (ns since 1970-01-01 UTC), u64 at 552 the clock now,
//        u32 at 560 the pairing's uncertainty (ns), u32 at 564 the clock
//        (kClockMonotonicLinux, kClockPerformanceCounter)
constexpr uint16_t kTypeServerClock = 0x0104;
constexpr uint32_t kOffClockStampAtStart = 536;
constexpr uint32_t kOffClockWallAtStart = 544;
constexpr uint32_t kOffClockNow = 552;
constexpr uint32_t kOffClockUncertainty = 560;
constexpr uint32_t kOffClockSource = 564;
constexpr uint32_t kClockMonotonicLinux = 1;      // CLOCK_MONOTONIC
constexpr uint32_t kClockPerformanceCounter = 2;  // Windows QueryPerformanceCounter

// Result codes the server writes itself; every other value is the device's.
enum : int32_t {
  RES_OK = 1,
  RES_NOT_OPEN = 5,
  RES_STREAM_STATE = 6,
  RES_UNKNOWN_REQUEST = 25,
  RES_ALREADY_OPEN = 29,
  RES_RING_BUSY = 34,
  RES_BUSY = 45,
  // Only the ring-size request answers it; serverResultText leaves it out,
  // since other requests pass a device's 46 through.
  RES_RING_SIZE = 46,
  // Only the filter request answers it (a bad entry, count or mode; the
  // answer tells which): left out of serverResultText for the same reason.
  RES_FILTER = 47,
};

// What a result the server writes itself means, for people; nullptr for 1
// and for every device code (those come with the device's last error text).
inline const char* serverResultText(int32_t result) {
  switch (result) {
    case RES_NOT_OPEN: return "not open: the client does not hold the card open, or has no such stream or subscription";
    case RES_STREAM_STATE: return "stream state: the stream is already started (start), not started (stop), or not subscribed (clear, fill level, read)";
    case RES_UNKNOWN_REQUEST: return "unknown request: the type is unknown or the subtype lies outside its table";
    case RES_ALREADY_OPEN: return "already open: this client already holds the card open";
    case RES_RING_BUSY: return "ring busy: the stream's ring was not free within 500 ms; try again";
    case RES_BUSY: return "server busy: the card books were not free within 1000 ms; try again";
    default: return nullptr;
  }
}

// Accessors over the raw block. Offsets come from fixed tables, never from
// the block itself; callers keep offset + width within kRequestBlockSize.
struct RequestBlock {
  uint8_t* base;

  uint8_t* at(uint32_t off) const { return base + off; }
  uint8_t u8(uint32_t off) const { return base[off]; }
  uint16_t u16(uint32_t off) const { uint16_t v; std::memcpy(&v, base + off, 2); return v; }
  uint32_t u32(uint32_t off) const { uint32_t v; std::memcpy(&v, base + off, 4); return v; }
  uint64_t u64(uint32_t off) const { uint64_t v; std::memcpy(&v, base + off, 8); return v; }
  void setU16(uint32_t off, uint16_t v) const { std::memcpy(base + off, &v, 2); }
  void setU32(uint32_t off, uint32_t v) const { std::memcpy(base + off, &v, 4); }
  void setU64(uint32_t off, uint64_t v) const { std::memcpy(base + off, &v, 8); }

  int32_t result() const { return static_cast<int32_t>(u32(kOffResult)); }
  void setResult(int32_t r) const { setU32(kOffResult, static_cast<uint32_t>(r)); }
  uint16_t type() const { return u16(kOffType); }
  uint16_t subtype() const { return u16(kOffSubtype); }
  uint16_t card() const { return u16(kOffCard); }
  uint16_t port() const { return u16(kOffPort); }
};

}  // namespace qiv
