#include "core/channel/status.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "core/channel/card_books.h"
#include "core/channel/channel.h"
#include "core/streams/stream_tables.h"
#include "port/port.h"

namespace qiv {
namespace {

// The publisher looks at the books this often and rewrites the block only
// when they changed.
constexpr int kPublishIntervalMs = 100;

StatusBlock* g_status = nullptr;
StatusBlock g_last;  // the publisher's own copy of what it wrote last

std::atomic<uint32_t>& seqOf(StatusBlock* b) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(&b->seq);
}

// Copies everything but `seq`: overwriting it with the snapshot's value in
// the middle of the write would let a reader see an even number there and
// keep a torn copy.
void publish(const StatusBlock& snap) {
  constexpr size_t kSeqAt = offsetof(StatusBlock, seq);
  constexpr size_t kAfterSeq = kSeqAt + sizeof(uint32_t);
  std::atomic<uint32_t>& seq = seqOf(g_status);
  uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);  // odd: a write is under way
  std::atomic_thread_fence(std::memory_order_release);
  auto* to = reinterpret_cast<unsigned char*>(g_status);
  const auto* from = reinterpret_cast<const unsigned char*>(&snap);
  std::memcpy(to, from, kSeqAt);
  std::memcpy(to + kAfterSeq, from + kAfterSeq, sizeof snap - kAfterSeq);
  seq.store(s + 2, std::memory_order_release);
}

void publisherThread(uintptr_t) {
  port::Handle tick = port::createEvent(nullptr);  // never set: a timed wait
  StatusBlock* snap = new StatusBlock;
  for (;;) {
    buildStatus(snap);
    snap->seq = 0;
    g_last.seq = 0;
    if (std::memcmp(snap, &g_last, sizeof *snap) != 0) {
      publish(*snap);
      std::memcpy(&g_last, snap, sizeof *snap);
    }
    port::waitEvent(tick, kPublishIntervalMs);
  }
}

}  // namespace

void buildStatus(StatusBlock* out) {
  std::memset(out, 0, sizeof *out);
  out->magic = kStatusMagic;
  out->version = kStatusVersion;
  out->serverPid = port::currentProcessId();
  out->sessionCount = static_cast<uint32_t>(liveSessionPids(out->sessions, kStatusSessions));
  for (int c = 0; c < 16; ++c) out->cardOpenCount[c] = cardOpenCount[c].load();
  for (int i = 0; i < kCardOpenRecords; ++i) {
    CardOpenView v = readCardRecord(i);
    if (v.magic == SLOT_FREE) break;
    if (v.magic != SLOT_USED) continue;
    out->cards[out->cardRecordCount++] = {v.clientPid, v.card, 0};
  }
  for (int i = 0; i < kStreamSlots; ++i) {
    StreamSlot s;
    snapshotStreamSlot(i, &s);
    if (s.magic == SLOT_FREE) break;
    if (s.magic != SLOT_USED) continue;
    out->streams[out->streamCount++] = {static_cast<uint16_t>(i), s.card, s.port, 0,
                                        s.kind, s.subscriberCount, s.startedCount};
  }
  for (int i = 0; i < kSubscriberSlots; ++i) {
    Subscription s;
    snapshotSubscription(i, &s);
    if (s.magic == SLOT_FREE) break;
    if (s.magic != SLOT_USED) continue;
    out->subscriptions[out->subscriptionCount++] = {
        s.clientPid, static_cast<uint16_t>(s.stream), s.card, s.port, 0,
        s.kind, s.count, s.capacity, s.lostCount};
  }
}

bool startStatusPublisher() {
  port::Handle m = port::createMapping(kStatusBlockName, sizeof(StatusBlock));
  void* view = m ? port::mapView(m) : nullptr;
  if (view == nullptr) return false;
  g_status = static_cast<StatusBlock*>(view);
  std::memset(&g_last, 0xFF, sizeof g_last);  // the first look always publishes
  return port::startThread(publisherThread, 0);
}

bool readStatus(StatusBlock* out) {
  port::Handle m = port::createMapping(kStatusBlockName, sizeof(StatusBlock));
  void* view = m ? port::mapView(m) : nullptr;
  if (view == nullptr) {
    if (m) port::closeHandle(m);
    return false;
  }
  auto* live = static_cast<StatusBlock*>(view);
  bool ok = false;
  for (int tries = 0; tries < 1000 && !ok; ++tries) {
    if (tries > 0) std::this_thread::yield();  // let a preempted publisher finish
    uint32_t s1 = seqOf(live).load(std::memory_order_acquire);
    if (s1 & 1) continue;
    std::memcpy(out, live, sizeof *out);
    std::atomic_thread_fence(std::memory_order_acquire);
    ok = seqOf(live).load(std::memory_order_relaxed) == s1 && out->magic == kStatusMagic;
    if (out->magic != kStatusMagic) break;  // never published
  }
  port::unmapView(view);
  port::closeHandle(m);
  return ok;
}

}  // namespace qiv
