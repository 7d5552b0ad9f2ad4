// The client library's direct path: a subscription's ring, mapped once from
// the server (the map request, type kTypeMapRing), read without a request.
// Records are taken the one way the server's read requests take them
// (ring::take), so the records, their marks and lostCount are the same on
// every path. The ring is mapped with its stamps (version 2, the map
// request's subtype 1) where the server has them, else as version 1 (no
// stamps: they read as 0). A server without the map request answers 25, and
// the session goes on with the batch read (session.cc).
#include <atomic>
#include <cstring>
#include <new>

#include "client/qivclient.h"
#include "client/resume_internal.h"
#include "core/channel/request_block.h"
#include "core/families/record_reads.h"
#include "core/streams/ring_shared.h"

namespace qiv::client {

namespace {
constexpr int kMaxDirectRings = 64;
// A take fails its claim only when the server dropped a record or gave the
// ring up meanwhile; this many tries are far more than that can happen.
constexpr int kTakeTries = 1000;
// Times a read maps a ring again after finding it given up (resized).
constexpr int kRemaps = 3;
}  // namespace

struct Session::DirectRing {
  bool used = false;
  bool refused = false;  // the server keeps this ring to itself (pass-through card)
  uint16_t kind = 0, card = 0, port = 0;
  uint32_t wakeFill = 0;  // as the server last answered it
  uint32_t budgetUs = 0;  // the latency budget, as the server last answered it
  uint32_t lastWrite = 0;  // the ring's write position at the last wait (a budget: the stream is busy if it moved)
  port::Handle mapping = port::kNullHandle;
  ring::Header* header = nullptr;  // null while not mapped
  ring::View view;  // where its records (and, version 2, their stamps) are
  uint32_t capacity = 0, recordSize = 0, presenceOffset = 0;
};

namespace {

void unmap(Session::DirectRing* r) {
  if (r->header != nullptr) port::unmapView(r->header);
  if (r->mapping != port::kNullHandle) port::closeHandle(r->mapping);
  r->header = nullptr;
  r->view = ring::View{};
  r->mapping = port::kNullHandle;
}

}  // namespace

void Session::dropRings() {
  if (rings_ == nullptr) return;
  for (int i = 0; i < kMaxDirectRings; ++i) unmap(&rings_[i]);
  delete[] rings_;
  rings_ = nullptr;
  direct_ = DirectRead::Unknown;
}

void Session::leaveRings() {
  direct_ = DirectRead::Unknown;
  if (rings_ == nullptr) return;
  for (int i = 0; i < kMaxDirectRings; ++i) {
    DirectRing* r = &rings_[i];
    if (!r->used) continue;
    unmap(r);
    r->refused = false;
    r->wakeFill = resume_ != nullptr ? resume_->wakeFillOf(r->kind, r->card, r->port) : 0;
    r->budgetUs = resume_ != nullptr ? resume_->budgetOf(r->kind, r->card, r->port) : 0;
  }
}

RingMapAnswer mapAnswerOf(const RequestBlock& b, int32_t result, uint16_t subtype) {
  RingMapAnswer a;
  a.result = result;
  a.subtype = subtype;
  if (result != RES_OK) return a;
  if (subtype == kSubtypeMapStamped) a.slotBytes = b.u32(kOffMapSlotBytes);
  std::memcpy(a.name, b.at(kOffMapName), kMapNameSize);
  a.name[kMapNameSize] = '\0';
  a.capacity = b.u32(kOffMapCapacity);
  a.recordSize = b.u32(kOffMapRecordSize);
  a.bytes = b.u32(kOffMapBytes);
  a.epoch = b.u32(kOffMapEpoch);
  a.headerBytes = b.u32(kOffMapHeaderBytes);
  return a;
}

// The entry of (kind, card, port), made when missing; with `map`, mapped
// when not yet. Null when the table is full, or (map) when the ring could not
// be mapped: the caller then reads through requests. *status (may be null)
// gets the map request's status: not Ok when it got no answer.
Session::DirectRing* Session::directRing(uint16_t kind, uint16_t card, uint16_t port, bool map,
                                         int timeoutMs, Status* status) {
  if (status != nullptr) *status = Status::Ok;
  if (rings_ == nullptr) rings_ = new (std::nothrow) DirectRing[kMaxDirectRings];
  if (rings_ == nullptr) return nullptr;
  DirectRing* r = nullptr;
  for (int i = 0; i < kMaxDirectRings && r == nullptr; ++i)
    if (rings_[i].used && rings_[i].kind == kind && rings_[i].card == card && rings_[i].port == port)
      r = &rings_[i];
  for (int i = 0; i < kMaxDirectRings && r == nullptr; ++i)
    if (!rings_[i].used) {
      r = &rings_[i];
      *r = DirectRing{};
      r->used = true;
      r->kind = kind;
      r->card = card;
      r->port = port;
    }
  if (r == nullptr || !map || r->header != nullptr) return r;
  if (r->refused || direct_ == DirectRead::No || noDirect_ || oneRecordOnly_) return nullptr;

  // A resuming session's restore mapped the ring on the new server already;
  // its answer is taken once. Otherwise the map request, which a resuming
  // session sends only to the server the session learned its rings from.
  RingMapAnswer a;
  if (resume_ == nullptr || !resume_->takeMapAnswer(kind, card, port, learnedEpoch_, &a)) {
    RequestBlock b = block();
    int32_t result = 0;
    uint16_t subtype = kSubtypeMapPlain;
    Status st = mapRequest(kind, card, port, timeoutMs, &result, &subtype);
    if (st != Status::Ok) {
      if (status != nullptr) *status = st;
      return nullptr;
    }
    a = mapAnswerOf(b, result, subtype);
  }
  if (a.result == RES_UNKNOWN_REQUEST) {
    direct_ = DirectRead::No;  // a server without direct reads
    return nullptr;
  }
  direct_ = DirectRead::Yes;
  if (a.result == RES_NOT_OPEN) r->refused = true;  // pass-through: the device's own queue
  if (a.result != RES_OK) return nullptr;
  const RecordRead* kindRead = recordReadOf(kind);
  const bool stamped = a.subtype == kSubtypeMapStamped;
  const uint32_t version = stamped ? ring::kVersionStamped : ring::kVersion;
  if (kindRead == nullptr || a.recordSize != kindRead->recordSize || a.capacity == 0 ||
      a.headerBytes != ring::kHeaderBytes || uint64_t{a.bytes} != ring::ringBytesOf(version, a.capacity, a.recordSize) ||
      (stamped && a.slotBytes != ring::slotBytesOf(a.recordSize)))
    return nullptr;
  // The mapping must be the one the server laid out for this answer: its
  // header says so, and (where the platform tells) the server holds it.
  port::Handle m = port::createMapping(a.name, a.bytes);
  void* view = m != port::kNullHandle ? port::mapView(m) : nullptr;
  auto* h = static_cast<ring::Header*>(view);
  if (h == nullptr || std::atomic_ref<uint32_t>(h->magic).load(std::memory_order_acquire) != ring::kMagic ||
      h->version != version || h->epoch != a.epoch || h->capacity != a.capacity ||
      h->recordSize != a.recordSize || (stamped && h->slotBytes != a.slotBytes) ||
      !port::mappingHeldBy(m, serverPid())) {
    if (view != nullptr) port::unmapView(view);
    if (m != port::kNullHandle) port::closeHandle(m);
    return nullptr;
  }
  r->mapping = m;
  r->header = h;
  uint8_t* slots = reinterpret_cast<uint8_t*>(h) + ring::kHeaderBytes;
  r->view.base = slots;
  r->view.capacity = a.capacity;
  r->view.slotBytes = stamped ? a.slotBytes : a.recordSize;
  r->view.presenceOffset = kindRead->presenceOffset;
  r->view.stamps = stamped ? slots + ring::stampAtOf(a.recordSize) : nullptr;
  r->view.stampStride = stamped ? a.slotBytes : 0;
  r->capacity = a.capacity;
  r->recordSize = a.recordSize;
  r->presenceOffset = kindRead->presenceOffset;
  return r;
}

Status Session::mapRequest(uint16_t kind, uint16_t card, uint16_t port, int timeoutMs, int32_t* result,
                           uint16_t* subtype) {
  RequestBlock b = block();
  for (;;) {
    *subtype = stampedMap_ == DirectRead::No ? kSubtypeMapPlain : kSubtypeMapStamped;
    b.setU16(kOffCard, card);
    b.setU16(kOffPort, port);
    b.setU32(kOffMapKind, kind);
    uint64_t epoch = learnedEpoch_;
    Status st = readRequest(kTypeMapRing, *subtype, result, timeoutMs, &epoch);
    if (st != Status::Ok) return st;
    if (*subtype == kSubtypeMapStamped && *result == RES_UNKNOWN_REQUEST) {
      stampedMap_ = DirectRead::No;  // a server whose rings have no stamps (or no mappings at all)
      continue;
    }
    if (*subtype == kSubtypeMapStamped) stampedMap_ = DirectRead::Yes;
    return Status::Ok;
  }
}

void Session::rememberWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill) {
  DirectRing* r = directRing(kind, card, port, false, 0);
  if (r != nullptr) r->wakeFill = fill;
}

void Session::rememberBudget(uint16_t kind, uint16_t card, uint16_t port, uint32_t budgetUs) {
  DirectRing* r = directRing(kind, card, port, false, 0);
  if (r != nullptr) r->budgetUs = budgetUs;
}

// Reads through the mapped ring; false when this read must go through the
// requests instead (no direct path for this ring), with nothing taken.
bool Session::readDirect(uint16_t kind, uint16_t card, uint16_t port, uint8_t* out, uint32_t room,
                         uint64_t* stamps, RecordsRead* got, int timeoutMs, Status* status) {
  *status = Status::Ok;
  if (direct_ == DirectRead::No || noDirect_ || oneRecordOnly_) return false;
  for (int remap = 0; remap <= kRemaps; ++remap) {
    Status st = Status::Ok;
    DirectRing* r = directRing(kind, card, port, true, timeoutMs, &st);
    if (st == Status::Resuming && resume_ != nullptr && resume_->epoch() != learnedEpoch_) {
      followResume();  // resumed meanwhile: map from the server that serves now
      continue;
    }
    if (st != Status::Ok) {
      *status = st;  // no answer: nothing read, as a read request would say
      return true;
    }
    if (r == nullptr || r->header == nullptr) {
      // Not mapped now. A first read that found nothing to map goes on
      // through the requests; so does one after a ring was given up.
      if (!loggedIn()) *status = Status::NotLoggedIn;
      return !loggedIn();
    }
    ring::Header* h = r->header;
    const uint32_t write = h->write.load(std::memory_order_acquire);
    const ring::Taken t = ring::take(h, r->view, write, out, room, r->recordSize, kTakeTries, stamps);
    if (t.closed) {
      // Resized (a new mapping), or the subscription is gone: ask again.
      unmap(r);
      continue;
    }
    if (stamps != nullptr && r->view.stamps == nullptr)
      for (uint32_t i = 0; i < t.count; ++i) stamps[i] = 0;  // a version-1 ring: not known
    got->stamped = stamps != nullptr && r->view.stamps != nullptr;
    got->result = RES_OK;
    got->count = t.count;
    got->lostCount = ring::widenLost(t.lostBits, h->lost.load(std::memory_order_acquire));
    got->more = t.count == room && t.remaining > 0;
    if (resume_ != nullptr) resume_->tookFromRing(kind, card, port, learnedEpoch_, got);
    return true;
  }
  return false;
}

Status Session::waitRecords(port::Handle event, const StreamId* streams, int count, int timeoutMs,
                            bool* ready) {
  *ready = false;
  if (base_ == nullptr) return Status::NotLoggedIn;
  if (!loggedIn()) return Status::ServerGone;  // a resume that gave up
  const uint64_t deadline = timeoutMs < 0 ? 0 : port::monotonicMs() + timeoutMs;
  followResume();
  DirectRing* rings[kMaxDirectRings];
  int mapped = 0;
  bool all = count > 0 && count <= kMaxDirectRings;
  for (int i = 0; i < count && all; ++i) {
    Status st = Status::Ok;
    DirectRing* r = directRing(streams[i].kind, streams[i].card, streams[i].port, true, timeoutMs, &st);
    if (r == nullptr || r->header == nullptr) all = false;
    else rings[mapped++] = r;
  }
  // The wake fill a ring is held to, as the server holds it: its own, or
  // with a budget and none, half the ring.
  auto fillOf = [](const DirectRing* r) {
    if (r->wakeFill > 1) return r->wakeFill;
    if (r->budgetUs != 0) return r->capacity / 2 > 1 ? r->capacity / 2 : 1u;
    return 1u;
  };
  // When the oldest unread record of a ring with a budget has waited it
  // (port::monotonicNs time; ~0: no such record, or no stamps to tell).
  constexpr uint64_t kNever = ~uint64_t{0};
  auto dueOf = [](const DirectRing* r, uint32_t unread) {
    if (r->budgetUs == 0 || unread == 0 || r->view.stamps == nullptr) return kNever;
    const uint64_t word = r->header->read.load(std::memory_order_acquire);
    const uint32_t write = r->header->write.load(std::memory_order_acquire);
    const uint32_t at = ring::clampRead(write, r->capacity, ring::positionOf(word)) % r->capacity;
    uint64_t made;
    std::memcpy(&made, r->view.stamps + static_cast<size_t>(at) * r->view.stampStride, sizeof made);
    return made == 0 ? kNever : made + uint64_t{r->budgetUs} * 1000;
  };
  uint64_t due = kNever;  // the soonest a ring's budget runs out
  auto holds = [&](const DirectRing* r) {
    const uint32_t write = r->header->write.load(std::memory_order_seq_cst);
    const uint32_t have = ring::unread(r->header, r->capacity, write);
    const uint64_t word = r->header->read.load(std::memory_order_acquire);
    if (ring::closedOf(word) || have >= fillOf(r) || have == r->capacity) return true;
    // Below the fill: records that came while the client was reading were
    // not woken for by the server; their budget runs out here.
    const uint64_t d = dueOf(r, have);
    if (d != kNever && d <= port::monotonicNs()) return true;
    if (d < due) due = d;
    return false;
  };
  uint64_t ownLook = kNever;  // when this wait looks again on its own (wakeAt)
  bool budgeted = false;      // a ring with a budget among those waited for
  if (all) {
    // Rings with a budget whose stream is busy (records came since the last
    // wait): the client looks again on its own within the shortest budget,
    // and says so (wakeAt), so the server need not wake it for them. An idle
    // stream's first record is the server's to wake it for.
    uint64_t selfAt = kNever;
    for (int i = 0; i < mapped; ++i) {
      DirectRing* r = rings[i];
      const uint32_t write = r->header->write.load(std::memory_order_acquire);
      const bool busy = write != r->lastWrite;
      r->lastWrite = write;
      if (r->budgetUs != 0 && busy) {
        const uint64_t at = port::monotonicNs() + uint64_t{r->budgetUs} * 1000;
        if (at < selfAt) selfAt = at;
      }
    }
    for (int i = 0; i < mapped; ++i)
      rings[i]->header->wakeAt.store(selfAt != kNever && rings[i]->budgetUs != 0 ? selfAt : 0,
                                     std::memory_order_relaxed);
    if (selfAt < due) due = selfAt;
    ownLook = selfAt;
    for (int i = 0; i < mapped; ++i) budgeted |= rings[i]->budgetUs != 0;
    // Say we wait, then look once more: a group stored before the server
    // saw the word is found here, one stored after it signals (the fences
    // pair with the server's between its store and its look at the word).
    for (int i = 0; i < mapped; ++i) rings[i]->header->waiting.store(ring::kWaiting, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool have = false;
    for (int i = 0; i < mapped && !have; ++i) have = holds(rings[i]);
    if (have) {
      for (int i = 0; i < mapped; ++i) rings[i]->header->waiting.store(ring::kReading, std::memory_order_relaxed);
      *ready = true;
      return Status::Ok;
    }
  }
  // Waits in slices, watching the server like the request waits do. A
  // resuming session waits through a loss: the resume signals the events the
  // session attached, and the next read tells the gap.
  Status st = Status::Ok;
  for (;;) {
    int slice = 200;
    if (timeoutMs >= 0) {
      const uint64_t now = port::monotonicMs();
      if (now >= deadline) break;
      if (deadline - now < static_cast<uint64_t>(slice)) slice = static_cast<int>(deadline - now);
    }
    port::WaitResult w;
    if (due != kNever) {
      // A ring's budget runs out within this slice: wake then, to the
      // nanosecond, and read what is due.
      const uint64_t now = port::monotonicNs();
      if (due <= now) {
        *ready = true;
        break;
      }
      const uint64_t left = due - now;
      if (left <= uint64_t{static_cast<uint32_t>(slice)} * 1000000) {
        w = port::waitEventNs(event, static_cast<int64_t>(left));
        if (w == port::kWaitTimeout) {
          *ready = true;
          break;
        }
      } else {
        w = port::waitEvent(event, slice);
      }
    } else {
      w = port::waitEvent(event, slice);
    }
    if (w == port::kWaitSignalled) {
      // The server's budget wake-up and this wait's own time limit can both
      // come at a deadline, and then the server's signal is left for the
      // next wait. With every ring mapped and a budget among them, a signal
      // counts only when a ring holds what the rule asks for; else say again
      // that we wait, look once more, and go on waiting.
      if (all && budgeted) {
        due = ownLook;
        // A resume signals too: its rings are the next read's to map.
        bool have = resume_ != nullptr && (resume_->epoch() != learnedEpoch_ ||
                                           resume_->state() == ResumeState::GaveUp);
        for (int i = 0; i < mapped && !have; ++i) have = holds(rings[i]);
        if (!have) {
          for (int i = 0; i < mapped; ++i) rings[i]->header->waiting.store(ring::kWaiting, std::memory_order_relaxed);
          std::atomic_thread_fence(std::memory_order_seq_cst);
          due = ownLook;
          for (int i = 0; i < mapped && !have; ++i) have = holds(rings[i]);
        }
        if (!have) continue;
      }
      *ready = true;
      break;
    }
    if (w == port::kWaitFailed) {
      st = Status::Failed;
      break;
    }
    if (resume_ != nullptr) {
      if (resume_->state() == ResumeState::GaveUp) {
        st = Status::ServerGone;
        break;
      }
      if (resume_->epoch() != learnedEpoch_) {
        *ready = true;  // resumed: the next read maps the new ring and tells the gap
        break;
      }
    } else if (port::processStartTime(serverPid_) != serverStart_) {
      st = Status::ServerGone;
      break;
    }
  }
  if (all)
    for (int i = 0; i < mapped; ++i) rings[i]->header->waiting.store(ring::kReading, std::memory_order_relaxed);
  return st;
}

}  // namespace qiv::client
