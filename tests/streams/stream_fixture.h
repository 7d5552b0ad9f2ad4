// Shared pieces of the stream tests: a fixture with fresh tables and the
// device double, record builders, client events and a scripted device read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/channel/request_block.h"
#include "core/streams/ring_shared.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/support/device_double.h"

namespace qiv::test {

constexpr int kWaitMs = 10000;  // generous: these waits succeed in microseconds

inline const StreamKindInfo& kindInfo(StreamKind kind) {
  const StreamKindInfo* k = streamKindInfo(kind);
  EXPECT_NE(k, nullptr) << "kind " << kind;
  return *k;
}

// A record of the kind with a nonzero presence field and `tag` in its bytes.
inline std::vector<uint8_t> makeRecord(StreamKind kind, uint32_t tag, uint32_t presence = 1) {
  const StreamKindInfo& k = kindInfo(kind);
  std::vector<uint8_t> r(k.recordSize, static_cast<uint8_t>(tag));
  std::memcpy(r.data() + k.presenceOffset, &presence, 4);
  if (k.recordSize >= 16) std::memcpy(r.data() + 12, &tag, 4);
  return r;
}
inline uint32_t presenceOf(const std::vector<uint8_t>& r, StreamKind kind) {
  uint32_t v;
  std::memcpy(&v, r.data() + kindInfo(kind).presenceOffset, 4);
  return v;
}
inline uint32_t tagOf(const std::vector<uint8_t>& r) {
  uint32_t v;
  std::memcpy(&v, r.data() + 12, 4);
  return v;
}

// An event of this process given to itself, the way a client gives one to the
// server: `own` is the test's handle to wait on, `given` the value to pass.
struct ClientEvent {
  port::Handle own = port::kNullHandle;
  port::Handle given = port::kNullHandle;
};
inline ClientEvent makeClientEvent() {
  ClientEvent e;
  e.own = port::createEvent(nullptr);
  e.given = port::giveEvent(e.own, port::currentProcessId());
  EXPECT_NE(e.own, port::kNullHandle);
  EXPECT_NE(e.given, port::kNullHandle);
  return e;
}

// Read operations of one ordinal answered from a script; when the script has
// run dry each further read answers "nothing" and signals `dry`.
class ScriptedReads {
 public:
  ScriptedReads(DeviceDouble& dev, StreamKind kind) : kind_(kind) {
    dry = port::createEvent(nullptr);
    each = port::createEvent(nullptr);
    dev.onCall(kindInfo(kind).readOrd, [this](const DevArg* args, int n) {
      return read(reinterpret_cast<uint8_t*>(args[2]));
    });
  }
  ~ScriptedReads() {
    port::closeHandle(dry);
    port::closeHandle(each);
  }
  void add(std::vector<uint8_t> record, int32_t result = 1) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back({std::move(record), result});
  }
  int reads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }
  // Waits until `n` reads were made in all.
  bool waitReads(int n) {
    while (reads() < n)
      if (port::waitEvent(each, kWaitMs) != port::kWaitSignalled) return false;
    return true;
  }
  port::Handle dry;   // signalled by every read that found the script empty
  port::Handle each;  // signalled after every read

 private:
  int32_t read(uint8_t* out) {
    const StreamKindInfo& k = kindInfo(kind_);
    std::unique_lock<std::mutex> l(mu_);
    ++reads_;
    if (script_.empty()) {
      uint32_t zero = 0;
      std::memcpy(out + k.presenceOffset, &zero, 4);
      l.unlock();
      port::setEvent(each);
      port::setEvent(dry);
      return 1;
    }
    Step s = std::move(script_.front());
    script_.pop_front();
    l.unlock();
    std::memcpy(out, s.record.data(), s.record.size());
    port::setEvent(each);
    return s.result;
  }
  struct Step {
    std::vector<uint8_t> record;
    int32_t result;
  };
  StreamKind kind_;
  std::mutex mu_;
  std::deque<Step> script_;
  int reads_ = 0;
};

// Reads of one kind that make records numbered 1, 2, 3... (the number at
// kNumberAt) for as long as `producing` is set, and answer "nothing",
// signalling `idle`, while it is not: a device stream at full speed.
class NumberedReads {
 public:
  static constexpr uint32_t kNumberAt = 12;
  NumberedReads(DeviceDouble& dev, StreamKind kind, bool producing_) : kind_(kind) {
    producing = producing_;
    idle = port::createEvent(nullptr);
    dev.onCall(kindInfo(kind).readOrd, [this](const DevArg* args, int) {
      return read(reinterpret_cast<uint8_t*>(args[2]));
    });
  }
  ~NumberedReads() { port::closeHandle(idle); }
  static uint32_t numberOf(const uint8_t* record) {
    uint32_t v;
    std::memcpy(&v, record + kNumberAt, 4);
    return v;
  }
  std::atomic<bool> producing{false};
  std::atomic<uint32_t> last{0};  // number of the last record made
  port::Handle idle;

 private:
  int32_t read(uint8_t* out) {
    const StreamKindInfo& k = kindInfo(kind_);
    std::memset(out, 0x33, k.recordSize);
    uint32_t presence = 0;
    if (producing.load()) {
      presence = 1;
      uint32_t number = ++last;
      std::memcpy(out + kNumberAt, &number, 4);
    } else {
      port::setEvent(idle);
    }
    std::memcpy(out + k.presenceOffset, &presence, 4);
    return 1;
  }
  StreamKind kind_;
};

// A client's own view of its mapped ring, made the way the client library
// makes it (the map request's name, a mapping of its own) and read the way
// it reads: ring::take with the header's write position. A resized ring is
// closed; map() again then.
class DirectReader {
 public:
  DirectReader(uint32_t client, uint16_t card, uint16_t port, StreamKind kind)
      : client_(client), card_(card), port_(port), kind_(kind) {}
  ~DirectReader() { unmap(); }
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  // The map request (version: the layout asked for); RES_OK once the view
  // is there.
  int32_t map(uint32_t version = ring::kVersion) {
    unmap();
    RingMap m;
    int32_t r = mapRing(client_, card_, port_, kind_, &m, version);
    if (r != RES_OK) return r;
    mapping_ = port::createMapping(m.name, m.bytes);
    header = mapping_ ? static_cast<ring::Header*>(port::mapView(mapping_)) : nullptr;
    EXPECT_NE(header, nullptr);
    if (header == nullptr) return -1;
    EXPECT_EQ(header->magic, ring::kMagic);
    EXPECT_EQ(header->epoch, m.epoch);
    EXPECT_EQ(header->capacity, m.capacity);
    capacity = m.capacity;
    size = m.recordSize;
    presence = kindInfo(kind_).presenceOffset;
    EXPECT_EQ(header->version, version);
    EXPECT_EQ(m.version, version);
    EXPECT_EQ(m.bytes, ring::ringBytesOf(version, m.capacity, m.recordSize));
    records = reinterpret_cast<uint8_t*>(header) + ring::kHeaderBytes;
    view = ring::View{};
    view.base = records;
    view.capacity = capacity;
    view.slotBytes = size;
    view.presenceOffset = presence;
    slotBytes = size;
    if (version == ring::kVersionStamped) {
      EXPECT_EQ(header->slotBytes, ring::slotBytesOf(m.recordSize));
      EXPECT_EQ(m.slotBytes, header->slotBytes);
      slotBytes = header->slotBytes;
      view.slotBytes = slotBytes;
      view.stamps = records + ring::stampAtOf(size);
      view.stampStride = slotBytes;
    }
    return RES_OK;
  }
  void unmap() {
    if (header != nullptr) port::unmapView(header);
    if (mapping_ != port::kNullHandle) port::closeHandle(mapping_);
    header = nullptr;
    mapping_ = port::kNullHandle;
  }
  // Up to `max` records (0: until the ring is empty), `perTake` at most per
  // take; the ring's lostCount as the last take saw it goes to *lost.
  // With `stampsOut`, each record's stamp (a version-2 ring) goes there.
  std::vector<std::vector<uint8_t>> take(uint32_t max, uint32_t perTake, uint32_t* lost = nullptr,
                                         bool* closed = nullptr, std::vector<uint64_t>* stampsOut = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> area(static_cast<size_t>(perTake) * size);
    std::vector<uint64_t> taken(perTake);
    if (closed != nullptr) *closed = false;
    for (;;) {
      uint32_t want = perTake;
      if (max != 0) want = std::min<uint32_t>(want, max - static_cast<uint32_t>(out.size()));
      if (want == 0) break;
      const uint32_t write = header->write.load(std::memory_order_acquire);
      ring::Taken t = ring::take(header, view, write, area.data(), want, size, 1000,
                                 stampsOut != nullptr ? taken.data() : nullptr);
      if (lost != nullptr) *lost = ring::widenLost(t.lostBits, header->lost.load());
      if (closed != nullptr && t.closed) *closed = true;
      for (uint32_t i = 0; i < t.count; i++)
        out.emplace_back(area.begin() + i * size, area.begin() + (i + 1) * size);
      if (stampsOut != nullptr) stampsOut->insert(stampsOut->end(), taken.begin(), taken.begin() + t.count);
      if (t.count < want) break;
    }
    return out;
  }

  ring::Header* header = nullptr;
  uint8_t* records = nullptr;  // slot 0; slot i at records + i * slotBytes
  ring::View view;             // as the client library takes from it
  uint32_t capacity = 0, size = 0, presence = 0, slotBytes = 0;

 private:
  uint32_t client_;
  uint16_t card_, port_;
  StreamKind kind_;
  port::Handle mapping_ = port::kNullHandle;
};

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port::acceptGivenEvents());
    ASSERT_TRUE(streamsInit());
    pid = port::currentProcessId();
  }
  void TearDown() override {
    // Every device call was made with the ordinal's own argument count.
    for (const DeviceCall& c : dev.calls())
      EXPECT_EQ(deviceArgCount(c.ordinal), static_cast<int>(c.args.size())) << "ordinal " << c.ordinal;
    streamsInit();  // ends every stream and lets go of the subscriptions the test left
    ASSERT_TRUE(waitStreamThreadsEnded(kWaitMs));
  }

  StreamSlot slot(int i) {
    StreamSlot s;
    snapshotStreamSlot(i, &s);
    return s;
  }
  uint32_t magicOf(int i) { return slot(i).magic; }
  const Subscription& sub(int k) { return subscriberTable[k]; }

  // Reads one record of the client's ring into a buffer of the kind's size.
  std::vector<uint8_t> read(uint32_t client, uint16_t card, uint16_t port, StreamKind kind,
                            int32_t* result = nullptr) {
    std::vector<uint8_t> r(kindInfo(kind).recordSize, 0xEE);
    int32_t res = readRecord(client, card, port, kind, r.data(), static_cast<uint32_t>(r.size()));
    if (result != nullptr) *result = res;
    return r;
  }
  uint16_t fill(uint32_t client, uint16_t card, uint16_t port, StreamKind kind,
                uint16_t* capacity = nullptr) {
    uint8_t c[2], cap[2];
    EXPECT_EQ(ringFill(client, card, port, kind, c, cap), RES_OK);
    uint16_t count, capa;
    std::memcpy(&count, c, 2);
    std::memcpy(&capa, cap, 2);
    if (capacity != nullptr) *capacity = capa;
    return count;
  }
  // Waits until the client's ring holds `count` records; every wait must be
  // answered by the client's event.
  void waitFill(port::Handle own, uint32_t client, uint16_t card, uint16_t port, StreamKind kind,
                uint16_t count) {
    while (fill(client, card, port, kind) < count)
      ASSERT_EQ(port::waitEvent(own, kWaitMs), port::kWaitSignalled) << "waiting for " << count;
  }

  // A scripted read for the kind, alive until the stream threads have ended.
  ScriptedReads& script(StreamKind kind) {
    scripts_.push_back(std::make_unique<ScriptedReads>(dev, kind));
    return *scripts_.back();
  }

  // Numbered reads for the kind, alive until the stream threads have ended.
  NumberedReads& numbered(StreamKind kind, bool producing) {
    numbered_.push_back(std::make_unique<NumberedReads>(dev, kind, producing));
    return *numbered_.back();
  }

  DeviceDouble dev;
  uint32_t pid = 0;

 private:
  std::vector<std::unique_ptr<ScriptedReads>> scripts_;
  std::vector<std::unique_ptr<NumberedReads>> numbered_;
};

}  // namespace qiv::test
