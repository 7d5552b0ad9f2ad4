// The stream table and the subscriber table, readable by the tests, the status
// publisher and the control panel.
//
// Writers: the stream operations of streams.h and the stream threads. Fields
// that other threads read without a lock are written whole through atomic
// stores; a reader outside this module should copy a row with
// snapshotStreamSlot() / snapshotSubscription() rather than read it in place.
#pragma once

#include <cstdint>

#include "core/streams/record_filter.h"
#include "core/streams/ring_shared.h"
#include "core/streams/streams.h"
#include "port/port.h"

namespace qiv {

// One registered device stream. The position in streamTable is its index.
struct StreamSlot {
  uint32_t magic;            // SLOT_FREE (end of table), SLOT_USED or SLOT_HOLE
  uint32_t threadId;         // id of the thread serving the slot; 0 once ended
  uint16_t card;
  uint16_t port;             // 0 for kind 17
  StreamKind kind;
  uint32_t subscriberCount;  // subscriptions made to this stream
  uint32_t startedCount;     // started subscriptions of this stream
  uint32_t recordSize;       // bytes per record (0 for kind 17)
  port::Handle ringLock;     // guards the rings and client events of the
                             // stream's subscriptions; one per slot, lives
                             // as long as the process
  port::Handle dataEvent;    // registered with the device; owned (and closed)
                             // by the stream's thread
  // Identity of the stream that holds (or last held) the slot: a fresh,
  // never-zero, process-wide number at every take, kept after the free.
  // Subscriptions keep a copy, so a later stream in the same slot is never
  // mistaken for the one they were made for.
  uint32_t generation;
  // Equal to generation while the slot is in use; 0 tells the thread to end.
  uint32_t liveGeneration;
  // Records the stream's thread handed to the fan-out since the stream was
  // registered (its own thread writes it, others read it without a lock).
  uint64_t delivered;
};

// A subscription's filter list as it was checked and taken: owned by the
// subscription (ring lock), freed with it.
struct FilterSet {
  uint32_t mode;   // filter::kAccept or filter::kReject
  uint32_t count;  // entries, 0 to filter::kMaxFilterEntries
  filter::Entry entries[filter::kMaxFilterEntries];
};

// One client's subscription to one stream. The position in
// subscriberTable is its index.
struct Subscription {
  uint32_t magic;
  uint32_t clientPid;
  port::Handle clientEvent;  // given by the client; owned by the server once stored
  uint32_t stream;           // index in streamTable
  uint8_t started;
  uint8_t full;              // 1 while the ring is full; written whole, read without a lock
  uint32_t lostCount;        // records dropped (full ring or busy ring lock)
  int32_t capacity;          // 512, 256, or 0 for kind 17
  int32_t count;             // unread records as the server last saw them
  uint8_t* records;          // capacity slots of slotBytes; null for kind 17
  // What the subscription was made for, copied from the stream slot.
  uint32_t streamGeneration;
  uint16_t card;
  uint16_t port;
  StreamKind kind;
  uint32_t recordSize;
  uint32_t presenceOffset;
  // Records the ring must hold before a group signals clientEvent; 0 or 1:
  // every group (the made behaviour). A group that drops a record, or fills
  // the ring, signals whatever it is. Set only by the client (setWakeFill).
  uint32_t wakeFill;
  // The ring as the server keeps it (ring lock): its own write position
  // (records stored since the ring was made, modulo 2^32), the header in
  // front of `records`, and the shared mapping that holds both once the
  // client asked to map the ring (0 while the ring is in the server's own
  // memory). mapEpoch and mapToken name the mapping (mapRing).
  uint32_t writePos;
  ring::Header* shared;
  port::Handle mapping;
  uint32_t mapEpoch;
  uint64_t mapToken;
  // Where the ring's records lie (ring lock): slot i's record at records +
  // i * slotBytes and its stamp at stamps + i * stampStride. A ring in the
  // server's memory and a version-2 mapping hold each stamp beside its
  // record (slotBytes = ring::slotBytesOf(recordSize), the stamp at
  // ring::stampAtOf(recordSize) in the slot); a version-1 mapping keeps its
  // records back to back and the stamps in an array of the server's own
  // (stampStride 8). mapVersion: 0 while not mapped, else the mapping's
  // layout (ring::kVersion, ring::kVersionStamped).
  uint32_t slotBytes;
  uint8_t* stamps;
  uint32_t stampStride;
  uint32_t mapVersion;
  // The subscription's filters (ring lock): null, or the list the fan-out
  // holds every record to (the stream's index answers for it; filterMode is
  // its mode + 1, 0 without filters). filteredCount: records the filters
  // kept out of the ring since the subscription was started, read without
  // a lock.
  FilterSet* filter;
  uint8_t filterMode;
  uint8_t filterCount;  // entries of `filter`, for readers without the lock
  uint64_t filteredCount;
  // The latency budget (ring lock): 0, or how long (ns) a record may wait
  // before the client is woken for it when its ring holds fewer than the
  // wake fill. wokenPos: the write position the client was last woken up
  // to (records behind it were woken for); deadline: when the oldest record
  // after wokenPos has waited the budget (0: none armed), also read by the
  // budget timer without the lock.
  uint64_t budgetNs;
  uint32_t wokenPos;
  uint64_t deadline;
};

extern StreamSlot streamTable[kStreamSlots];
extern Subscription subscriberTable[kSubscriberSlots];

// Consistent-enough copies for display: every field that is read without a
// lock, and `started`. The ring fields (full, records, writePos, shared,
// mapping) and clientEvent are guarded by the ring lock and come back as 0.
void snapshotStreamSlot(int stream, StreamSlot* out);
void snapshotSubscription(int index, Subscription* out);

// Reads the card's pass-through flag (false for a card index out of range).
bool isCardDirect(uint16_t card);
// Writes it (open-card, under cardMutex). Out-of-range cards are ignored.
void setCardDirect(uint16_t card, bool direct);

// Result of registerStream when the stream table has no free slot, or the
// stream's event, scratch record or thread could not be made.
constexpr int32_t kRegisterNoRoom = 45;      // RES_BUSY
// Result of registerStream for a kind outside the kind table.
constexpr int32_t kRegisterUnknownKind = 5;  // RES_NOT_OPEN

// ---- Stream threads --------------------------------------------------------
// Thread routines. arg is a start block made by registerStream: the stream
// index together with the stream's own generation, event and scratch records.
void streamPollThread(uintptr_t arg);
void eventForwardThread(uintptr_t arg);

// Stream threads running now (started and not yet ended).
int streamThreadCount();
// Waits until at most `count` stream threads run; false when timeoutMs passed
// first.
bool waitStreamThreadsAtMost(int count, int timeoutMs);
inline bool waitStreamThreadsEnded(int timeoutMs) { return waitStreamThreadsAtMost(0, timeoutMs); }

// Records a poll thread reads from the device before it takes the ring lock
// once and hands them all out: a burst costs one lock and one signal per
// subscriber per group instead of per record.
int streamReadAhead(uint32_t recordSize);

// Fans `count` records out to the started subscriptions of the stream whose
// generation is `generation`, in order, each with its stamp, into the rings
// of those whose filters pass it. `slots`: the records in the slot layout of
// the server's rings (ring::slotBytesOf(recordSize) bytes each: the record,
// then its stamp at ring::stampAtOf(recordSize), the time the thread read
// it), as the poll thread reads them. Called by the stream's poll thread
// with the stream's ringLock held.
void fanOutSlots(int stream, uint32_t generation, const uint8_t* slots, int count);
// The same for `count` records laid out back to back (`recordSize` bytes
// each) with their stamps apart (`stamps`: count entries; null stores 0,
// "not known"): tests and the benchmarks that feed a stream themselves.
void fanOutRecords(int stream, uint32_t generation, const uint8_t* records, const uint64_t* stamps,
                   int count);
inline void fanOutRecords(int stream, uint32_t generation, const uint8_t* records, int count) {
  fanOutRecords(stream, generation, records, nullptr, count);
}
inline void fanOutRecord(int stream, uint32_t generation, const uint8_t* record) {
  fanOutRecords(stream, generation, record, nullptr, 1);
}

// ---- Test support ----------------------------------------------------------
// Makes the next `count` ring allocations fail (allocation-failure tests).
void failRingAllocations(int count);

}  // namespace qiv
