// Stream fan-out: the table of registered device streams with one thread per
// stream, the per-client subscriptions with their rings, and each client's
// start, stop and read operations over its own copy of a stream.
//
// Lock order wherever several are held: cardMutex, streamMutex,
// subscriberMutex, then one slot's control lock or its ringLock (never both).
// Nothing is taken while a control lock or a ringLock is held.
#pragma once

#include <cstdint>

#include "core/streams/record_filter.h"
#include "core/streams/ring_shared.h"
#include "core/streams/stream_kinds.h"
#include "port/port.h"

namespace qiv {

constexpr uint32_t SLOT_FREE = 0;
constexpr uint32_t SLOT_USED = 0x55AA;
constexpr uint32_t SLOT_HOLE = 0xDEAD;

constexpr int kStreamSlots = 100;
constexpr int kSubscriberSlots = 256;
constexpr int32_t kCardRingCapacity = 512;    // rings made at open-card
constexpr int32_t kStreamRingCapacity = 256;  // rings of the large-record kinds
// Bounds of a ring a client sizes itself (setRingCapacity): one ring holds at
// most kMaxRingRecords records (the fill-level answer is 16 bits) and at most
// kMaxRingBytes bytes; the rings larger than the size they were made with
// take at most kClientRingBytes bytes per client and kServerRingBytes in all.
constexpr uint32_t kMaxRingRecords = 65535;
constexpr uint64_t kMaxRingBytes = 16u << 20;
constexpr uint64_t kClientRingBytes = 64u << 20;
constexpr uint64_t kServerRingBytes = 256u << 20;

// Server-wide locks of the stream tables, made by streamsInit(): the
// structure of the stream table, and the taking and freeing of subscription
// slots with the pass-through registrations.
extern port::Mutex streamMutex;
extern port::Mutex subscriberMutex;

// Per-card pass-through flag: stream operations of such a card go straight to
// the device library. Written by open-card under cardMutex.
extern uint16_t cardDirect[kCardCount];

// Zero-fills both tables and creates streamMutex and subscriberMutex.
bool streamsInit();
// A clean stop: frees every subscription, ends every stream and waits up to
// timeoutMs for the stream threads to end; then closes the tables' own event.
// False when a thread did not end in time.
bool streamsShutdown(int timeoutMs);

// ---- The stamps' clock -----------------------------------------------------
// Every record is stamped with port::monotonicNs() when its stream thread
// reads it from the device library. The relation of that clock to the wall
// clock, taken once: a stamp's wall time is wallAtStart + (stamp -
// stampAtStart), in nanoseconds since 1970-01-01 UTC.
struct StampClock {
  uint64_t stampAtStart;   // port::monotonicNs() at the pairing
  uint64_t wallAtStart;    // port::wallClockNs() at the same moment
  uint32_t uncertaintyNs;  // half the window the pairing was read in
};
// The pairing, made at the first call (the server's start) and the same ever
// after (stamp_clock.cc).
const StampClock& stampClock();

// ---- Stream table ---------------------------------------------------------
int findStream(uint16_t card, uint16_t port, StreamKind kind);
int32_t registerStream(uint16_t card, uint16_t port, StreamKind kind);
void dropCardStreams(uint16_t card);
// Ends one stream that has no subscriber left (one that gained a subscriber
// meanwhile stays).
void releaseStream(int stream);
// The stream's subscriberCount (0 for an index outside the table).
uint32_t streamSubscriberCount(int stream);

// ---- Subscriptions --------------------------------------------------------
void subscribeCard(uint32_t clientPid, uint16_t card);
void subscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
void ensureSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
int findSubscription(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
int32_t setSubscriberEvent(uint32_t clientPid, uint16_t card, uint16_t port, uint32_t event,
                           StreamKind kind);
void unsubscribeCard(uint32_t clientPid, uint16_t card);
void unsubscribeStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
// Frees every subscription the client still has, on any card (the on-demand
// ones of cards it never opened too), and forgets its pass-through events. A
// large-record stream left without any subscription ends. For the end of a
// session, after its cards were released.
void unsubscribeClient(uint32_t clientPid);
// After the last holder closed the card: frees the subscriptions that other
// clients still have on its ended streams and forgets the card's pass-through
// events, closing the client events nothing else holds.
void releaseCardLeftovers(uint16_t card);
// Closes every event given to the server by clientPid, or by a giver that
// has ended, that no subscription and no pass-through registration holds.
void releaseLooseGifts(uint32_t clientPid);

// ---- Per-client stream operations ----------------------------------------
int32_t startStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
int32_t stopStream(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
int32_t queryStreamState(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                         uint8_t* outState);
int32_t clearRing(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);
int32_t ringFill(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                 uint8_t* outCount, uint8_t* outCapacity);
int32_t readRecord(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                   uint8_t* outRecord, uint32_t recordSize);
uint32_t lostRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind);

// What a ring-size request answered besides its result.
struct RingSize {
  uint32_t capacity;     // records the ring holds at most, after the request
  uint32_t count;        // unread records in it
  uint32_t lostCount;    // the subscription's lostCount
  uint32_t maxCapacity;  // the most records a ring of this kind may hold
  uint32_t available;    // the most this ring may hold now, within the memory
                         // left to this client and to the server
  uint32_t wakeFill;     // records the ring holds before the client's event is
                         // signalled (0: every group)
  uint32_t budgetUs;     // the latency budget, microseconds (0: none)
};
// Gives the client's ring of (card, port, kind) room for `capacity` records
// (0: changes nothing, only answers). The unread records stay, in order, with
// their overflow marks; when more are unread than the new ring holds, the
// oldest ones stay and the newest are dropped as a full ring drops them:
// counted in lostCount and marked on the oldest unread record. The new ring
// is allocated before the ring lock is taken and the old one freed after.
// Results: 1; 6 no subscription or a kind without records; 5 on a
// pass-through card (no ring); 34 ring lock busy; 46 (RES_RING_SIZE) more
// than maxCapacity or available, or no memory for it; nothing changed then.
int32_t setRingCapacity(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                        uint32_t capacity, RingSize* out);
// Bytes held now by rings larger than the size they were made with (tests).
uint64_t sizedRingBytes();
// Asks that the client's event be signalled for the subscription only once its
// ring holds `fill` records (1: after every group, as made), or the ring is
// full or dropped a record. For a client that reads everything on each
// wake-up and waits with a time limit of its own for the rest: fewer
// wake-ups per record. fill 0 changes nothing, only answers; at most
// kMaxRingRecords. Results: 1; 6; 5 on a pass-through card; 34; 46 above
// kMaxRingRecords. The other fields of `out` as setRingCapacity answers them.
int32_t setWakeFill(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                    uint32_t fill, RingSize* out);

// The most a latency budget may be: 10 s.
constexpr uint32_t kMaxBudgetUs = 10000000;
// Gives the subscription a latency budget of `budgetUs` microseconds (0:
// none, the made behaviour): while its ring holds fewer records than the
// wake fill (with a budget and no wake fill of its own: half the ring), the
// client is woken once the oldest record it was not woken for has waited
// that long (by the server's one budget timer; a mapped client only while it
// said it waits). Records it was woken for never wake it again. Results: 1;
// 6; 5 on a pass-through card; 34; 46 above kMaxBudgetUs or when the timer
// could not be started. `out` as setRingCapacity answers it.
int32_t setLatencyBudget(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, uint32_t budgetUs,
                         RingSize* out);

// What a filter request answered besides its result.
struct FilterAnswer {
  uint32_t mode;      // filter::kAccept or filter::kReject
  uint32_t entries;   // entries in force (0: no filters, every record passes)
  uint64_t filtered;  // records kept out of the ring since the stream was started
  uint32_t badEntry;  // the first entry refused (the count for a bad count or mode); else ~0
  uint32_t why;       // filter::Check of the refusal; 0
};
// Replaces the subscription's filter list (count 0: none) with `entries`,
// all checked first for a record of the kind's size: a refused list changes
// nothing. From the next group on, only the records that pass are stored in
// its ring; what it holds already stays. Results: 1; 6 no subscription or a
// kind without records; 5 a pass-through card; 34 ring lock busy; 46 no
// memory for it; 47 (RES_FILTER) a bad entry, count or mode (badEntry and
// why tell which). `set` false only answers.
int32_t setFilters(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, bool set, uint32_t mode,
                   const filter::Entry* entries, uint32_t count, FilterAnswer* out);

// What a map request answered besides its result: where the client finds
// its ring (docs/streams.md, "Direct ring reads").
struct RingMap {
  uint32_t capacity;    // records the ring holds
  uint32_t recordSize;  // bytes of one record
  uint32_t bytes;       // the mapping's size: the header and the slots
  uint32_t epoch;       // the number in the mapping's header
  uint32_t version;     // the layout: ring::kVersion, or ring::kVersionStamped
  uint32_t slotBytes;   // version 2: bytes per slot, a record and its stamp; else 0
  char name[48];        // the mapping's name, NUL-terminated
};
// Moves the client's ring of (card, port, kind) into a shared mapping of
// layout `version` (ring::kVersion: the records; ring::kVersionStamped: each
// record with its stamp) and tells its name. Once: later calls for the
// same layout answer the same mapping until the ring is resized; a call for
// the other layout moves the ring into a new mapping of that one (the old
// mapping reads as closed, as after a resize). The records, their marks,
// stamps and lostCount stay. The ring keeps working for the read requests;
// the client may mix both. Results: 1; 6 no subscription or a kind without
// records; 5 a pass-through card; 34 ring lock busy; 46 (RES_RING_SIZE) no
// mapping could be made.
int32_t mapRing(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind, RingMap* out,
                uint32_t version = ring::kVersion);

// What a batch read answered besides its result.
struct RecordBatch {
  uint32_t count;       // records copied, back to back
  uint32_t recordSize;  // bytes of one record; 0 for a kind without records
  uint32_t lostCount;   // the subscription's lostCount after the read
  uint32_t remaining;   // records left in the ring (pass-through: 1 when the
                        // batch was cut by its size, the device may have more)
};
// Many records in one go: the same records, order and overflow marks as that
// many readRecord calls made one after the other with nothing arriving in
// between, under one hold of the ring lock. Copies at most maxRecords (0: no
// limit) and at most outLen / recordSize records. Results as readRecord; a
// pass-through card reads the device until it has nothing more and answers
// the first read that did not answer 1, with the records read before it.
// With `stamps` (room for as many entries as records may be copied), each
// record's stamp goes there too (a pass-through card's: the time the
// device read returned).
int32_t readRecords(uint32_t clientPid, uint16_t card, uint16_t port, StreamKind kind,
                    uint8_t* out, uint32_t outLen, uint32_t maxRecords, RecordBatch* batch,
                    uint64_t* stamps = nullptr);

}  // namespace qiv
