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
// Every this many looks, what departed clients left behind is swept.
constexpr int kSweepEveryLooks = 50;

StatusBlock* g_status = nullptr;
port::Handle g_statusMapping = port::kNullHandle;
StatusBlock g_last;  // the publisher's own copy of what it wrote last
// A clean stop sets g_publisherStop and wakes the thread through g_tick; the
// thread signals g_publisherEnded on its way out.
std::atomic<bool> g_publisherStop{false};
port::Handle g_tick = port::kNullHandle;
port::Handle g_publisherEnded = port::kNullHandle;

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
  StatusBlock* snap = new StatusBlock;
  for (int looks = 1; !g_publisherStop.load(); ++looks) {
    if (looks % kSweepEveryLooks == 0) sweepDepartedClients();
    buildStatus(snap);
    snap->seq = 0;
    g_last.seq = 0;
    if (std::memcmp(snap, &g_last, sizeof *snap) != 0) {
      publish(*snap);
      std::memcpy(&g_last, snap, sizeof *snap);
    }
    port::waitEvent(g_tick, kPublishIntervalMs);  // set only by a stop
  }
  delete snap;
  port::setEvent(g_publisherEnded);
}

// Streams of `card` that were registered at its open (the on-demand kinds 7
// and 21 are not) and that `pid` has no subscription to.
uint16_t unsubscribedStreams(const StatusBlock& b, uint32_t pid, uint16_t card) {
  uint16_t missing = 0;
  for (uint32_t i = 0; i < b.streamCount; ++i) {
    const StatusStream& s = b.streams[i];
    if (s.card != card || s.kind == 7 || s.kind == 21) continue;
    bool have = false;
    for (uint32_t k = 0; k < b.subscriptionCount && !have; ++k) {
      const StatusSubscription& u = b.subscriptions[k];
      have = u.clientPid == pid && u.stream == s.index;
    }
    missing += !have;
  }
  return missing;
}

}  // namespace

void buildStatus(StatusBlock* out) {
  std::memset(out, 0, sizeof *out);
  out->magic = kStatusMagic;
  out->version = kStatusVersion;
  out->serverPid = port::currentProcessId();
  out->sessionCount =
      static_cast<uint32_t>(liveSessionPids(out->sessions, kStatusSessions, out->sessionResumed));
  out->resumedSessions = resumedSessionCount();
  for (int c = 0; c < 16; ++c) out->cardOpenCount[c] = cardOpenCount[c].load();
  for (int i = 0; i < kCardOpenRecords; ++i) {
    CardOpenView v = readCardRecord(i);
    if (v.magic == SLOT_FREE) break;
    if (v.magic != SLOT_USED) continue;
    out->cards[out->cardRecordCount++] = {v.clientPid, v.card, 0};
  }
  // The subscriptions that exist now, with the stream generation each
  // belongs to: the streams' counts are taken from them (the table's own
  // subscriberCount only ever grows while a card stays open).
  static thread_local uint32_t generationOf[kStatusSubscriptions];
  for (int i = 0; i < kSubscriberSlots; ++i) {
    Subscription s;
    snapshotSubscription(i, &s);
    if (s.magic == SLOT_FREE) break;
    if (s.magic != SLOT_USED) continue;
    generationOf[out->subscriptionCount] = s.streamGeneration;
    out->subscriptionFiltered[out->subscriptionCount] = s.filteredCount;
    out->subscriptionFilters[out->subscriptionCount] =
        static_cast<uint8_t>(s.filterCount | (s.filterMode == 1 + filter::kReject ? kStatusFilterReject : 0));
    out->subscriptions[out->subscriptionCount++] = {
        s.clientPid, static_cast<uint16_t>(s.stream), s.card, s.port, s.started,
        s.kind, s.count, s.capacity, s.lostCount};
  }
  for (int i = 0; i < kStreamSlots; ++i) {
    StreamSlot s;
    snapshotStreamSlot(i, &s);
    if (s.magic == SLOT_FREE) break;
    if (s.magic != SLOT_USED) continue;
    uint32_t subscribers = 0, started = 0;
    for (uint32_t k = 0; k < out->subscriptionCount; ++k) {
      if (out->subscriptions[k].stream != i || generationOf[k] != s.generation) continue;
      ++subscribers;
      started += out->subscriptions[k].started;
    }
    out->streamRecords[out->streamCount] = s.delivered;
    out->streams[out->streamCount++] = {static_cast<uint16_t>(i), s.card, s.port, 0,
                                        s.kind, subscribers, started};
  }
  for (uint32_t i = 0; i < out->cardRecordCount; ++i)
    out->cards[i].unsubscribed = unsubscribedStreams(*out, out->cards[i].clientPid, out->cards[i].card);
  static thread_local port::GivenEventInfo gifts[kStatusGifts];
  size_t n = port::listGivenEvents(gifts, kStatusGifts);
  out->giftCount = static_cast<uint32_t>(n < kStatusGifts ? n : kStatusGifts);
  for (uint32_t i = 0; i < out->giftCount; ++i) out->giftGivers[i] = gifts[i].giverPid;
}

bool startStatusPublisher() {
  port::Handle m = port::createMapping(kStatusBlockName, sizeof(StatusBlock));
  void* view = m ? port::mapView(m) : nullptr;
  if (view == nullptr) return false;
  g_status = static_cast<StatusBlock*>(view);
  g_statusMapping = m;
  std::memset(&g_last, 0xFF, sizeof g_last);  // the first look always publishes
  g_publisherStop.store(false);
  if (g_tick == port::kNullHandle) g_tick = port::createEvent(nullptr);
  if (g_publisherEnded == port::kNullHandle) g_publisherEnded = port::createEvent(nullptr);
  return g_tick != port::kNullHandle && g_publisherEnded != port::kNullHandle &&
         port::startThread(publisherThread, 0);
}

bool stopStatusPublisher(int timeoutMs) {
  if (g_status == nullptr) return true;
  g_publisherStop.store(true);
  port::setEvent(g_tick);
  if (port::waitEvent(g_publisherEnded, timeoutMs) != port::kWaitSignalled) return false;
  port::unmapView(g_status);
  port::closeHandle(g_statusMapping);
  port::closeHandle(g_tick);
  port::closeHandle(g_publisherEnded);
  g_status = nullptr;
  g_statusMapping = g_tick = g_publisherEnded = port::kNullHandle;
  return true;
}

}  // namespace qiv
