// The simulated cards: open and close, settings, streams and their generator.
//
// Invariants (all under mu_):
// - a card's streams, settings and kind-17 event exist only while it is open;
//   closing it returns it to the state it had before its first open;
// - a stream's queue holds at most cfg_.queueCapacity entries; a record that
//   finds it full is dropped and counted in `lost`, never stored;
// - sequence numbers of a stream rise by one for every record it produces,
//   stored or dropped, so a reader sees each loss as a gap.
// - a replayed stream's queue holds recorded records, bytes as in the file,
//   in file order; its records are released by the replay thread only, at
//   their due times (or, as fast as they are read, whenever there is room).
// Events are signalled, and calls made slow, with mu_ released. The replay
// cursors belong to the replay thread alone and are read and filled outside
// mu_.
#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "devsim/config.h"
#include "devsim/models.h"
#include "devsim/replay.h"
#include "devsim/replay_entry.h"
#include "devsim/shapes.h"
#include "devsim/sim.h"
#include "port/port.h"

namespace qiv::devsim {
namespace {

// Settings are kept for block offsets [kImageBegin, kImageEnd): every
// argument area and value of the request tables lies there.
constexpr uint32_t kImageBegin = 524;
constexpr uint32_t kImageEnd = 2640;
constexpr uint32_t kBlockEnd = 10000;
// Bytes answered through an area whose length the tables leave open.
constexpr uint32_t kOpenAreaBytes = 64;
constexpr size_t kErrorTextSize = 512;

// Device information (ordinal 177): serial number base and firmware version.
constexpr uint32_t kSerialBase = 1000;
constexpr uint32_t kFirmwareVersion = 0x00010200;

thread_local char t_error[kErrorTextSize] = "no error";

int32_t fail(int32_t code, const char* fmt, ...) QIV_PRINTF_FORMAT(2, 3);
int32_t fail(int32_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t_error, sizeof t_error, fmt, ap);
  va_end(ap);
  return code;
}

uint64_t nowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
uint64_t nowNs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// One turn of a busy wait.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

uint8_t* ptr(uintptr_t a) { return reinterpret_cast<uint8_t*>(a); }

struct Entry {
  uint32_t seq;
  uint64_t timeUs;
};

struct Stream {
  const KindInfo* info = nullptr;
  uint16_t card = 0;
  uint16_t port = 0;
  port::Handle event = port::kNullHandle;
  bool started = false;
  bool drain = false;
  uint32_t rate = 0;
  uint64_t startUs = 0;
  uint64_t due = 0;        // records due since the start (timed streams)
  uint32_t nextSeq = 1;
  uint64_t produced = 0;   // since the start: stored and dropped
  uint64_t delivered = 0;  // since the start: handed out by reads
  uint64_t lost = 0;       // since the start: dropped on a full queue
  std::vector<Entry> ring;
  uint32_t head = 0;
  uint32_t count = 0;
  uint64_t serial = 0;     // never 0: tells a stream made anew (after a close) from its forerunner
  // A stream of the replayed recording: its index in the plan (-1: none), the
  // recorded records waiting (ring.size() records of the kind's size), and
  // its timeline: begun at its first start, kept through stops.
  int replay = -1;
  std::vector<uint8_t> recorded;
  bool timelineBegun = false;
  uint64_t timelineNs = 0;   // when it began
  uint64_t lastStartNs = 0;  // the latest start
};

struct Image {
  uint8_t bytes[kImageEnd - kImageBegin];
};

struct Card {
  bool open = false;
  port::Handle event = port::kNullHandle;  // kind 17
  uint64_t nextEventUs = 0;
  std::map<uint32_t, Stream> streams;  // key: port << 8 | kind
  std::map<uint32_t, Image> images;    // key: port << 8 | family
};

uint32_t key(uint16_t port, uint32_t low) { return static_cast<uint32_t>(port) << 8 | (low & 0xFF); }

// Writes one record of the kind's size.
void writeRecord(uint8_t* out, const KindInfo& k, uint16_t card, uint16_t port, const Entry& e) {
  uint32_t n = k.recordSize;
  std::memset(out, 0, kRecPayloadAt);
  for (uint32_t i = kRecPayloadAt; i < n; ++i) out[i] = static_cast<uint8_t>(e.seq + i);
  put16(out + kRecSizeAt, static_cast<uint16_t>(n));
  put32(out + k.presenceOffset, kPresent);
  put16(out + kRecCardAt, card);
  put16(out + kRecPortAt, port);
  put32(out + kRecKindAt, k.kind);
  put32(out + kRecSeqAt, e.seq);
  put64(out + kRecTimeAt, e.timeUs);
}

// A replay the hosting program asks for before the library's first call
// (qiv_devsim_replay); taken by the device as it is made.
std::mutex g_requestMu;
bool g_deviceMade = false;
bool g_haveRequest = false;
ReplayRequest g_request;
char g_requestPath[kMaxReplayPath];

class Device {
 public:
  Device() {
    ReplayRequest request{};
    bool haveRequest = false;
    {
      std::lock_guard<std::mutex> lk(g_requestMu);
      g_deviceMade = true;
      haveRequest = g_haveRequest;
      request = g_request;
    }
    configOk_ = loadConfig(&cfg_, configError_, sizeof configError_, haveRequest ? &request : nullptr);
    if (configOk_ && cfg_.replay.on) configOk_ = openReplay();
    char* p = cardList_;
    size_t left = sizeof cardList_;
    for (int c = 0; c < kCards && left > 1; ++c) {
      if (!cfg_.cards[c].present) continue;
      int n = std::snprintf(p, left, "%s%d", p == cardList_ ? "" : ", ", c);
      if (n < 0 || static_cast<size_t>(n) >= left) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (p == cardList_) std::snprintf(cardList_, sizeof cardList_, "none");
  }

  ~Device() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    replayCv_.notify_all();
    if (generator_.joinable()) generator_.join();
    if (replayer_.joinable()) replayer_.join();
  }

  // What qiv_devsim_replay answers: the replay in words, or why the
  // configuration cannot be used.
  int32_t describeReplay(char* out, size_t len) const {
    if (!configOk_) {
      std::snprintf(out, len, "%s", configError_);
      return SIM_BAD_CONFIG;
    }
    describePlan(cfg_.replay, out, len);
    return SIM_OK;
  }

  // A slow call, as it begins, sets the named event "devsim.slow.<ordinal>"
  // of the caller's namespace: a test that made the event and waits on it
  // knows the call is under way (and, ended then, was taken and not served).
  static void announceSlowCall(uint16_t ordinal) {
    char name[32];
    std::snprintf(name, sizeof name, "devsim.slow.%u", static_cast<unsigned>(ordinal));
    port::Handle h = port::createEvent(name);
    if (h == port::kNullHandle) return;
    port::setEvent(h);
    port::closeHandle(h);
  }

  int32_t call(uint16_t ordinal, const uintptr_t* a, int n) {
    const OrdinalInfo* o = ordinalInfo(ordinal);
    if (o == nullptr || n != o->argc || (n > 0 && a == nullptr))
      return fail(SIM_BAD_CALL, "the device library has no ordinal %u taking %d arguments", ordinal, n);
    if (o->role == Role::LastError) return lastErrorText(a[0]);
    if (!configOk_) return fail(SIM_BAD_CONFIG, "%s", configError_);
    if (cfg_.slowMs[ordinal] != 0) {
      announceSlowCall(ordinal);
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.slowMs[ordinal]));
    }
    if (cfg_.failCode[ordinal] != 0)
      return fail(cfg_.failCode[ordinal], "ordinal %u failed: a fault set by the simulator's configuration",
                  ordinal);
    switch (o->role) {
      case Role::Unknown: return SIM_OK;
      case Role::CardCount: return cardCount();
      case Role::Prepare: return prepare(*o, a);
      case Role::Open: return open(*o, a);
      case Role::Close: return close(*o, a);
      case Role::Info: return info(*o, a);
      case Role::Register: return registerEvent(*o, a);
      case Role::Start: return start(*o, a);
      case Role::Stop: return stop(*o, a);
      case Role::Query: return query(*o, a);
      case Role::Read: return read(*o, a);
      case Role::Statistics: return statistics(*o, a);
      case Role::Generic: return generic(*o, a);
      case Role::LastError: break;
    }
    return SIM_OK;
  }

 private:
  // ---- Argument checks (mu_ held). ----------------------------------------

  uint16_t portsOf(int card, uint32_t kind) const {
    int32_t p = cfg_.cards[card].ports[kind];
    return p >= 0 ? static_cast<uint16_t>(p) : modelPorts(cfg_.cards[card].model, kind);
  }

  // Checks the arguments of a call; on success *card is the card index or -1
  // when the call names none, *port the port (0 when it names none).
  int32_t check(const OrdinalInfo& o, const uintptr_t* a, bool needOpen, int* card, uint16_t* port) {
    *card = -1;
    *port = 0;
    int portArg = -1;
    for (int i = 0; i < o.argc; ++i) {
      switch (o.args[i].what) {
        case Slot::Card: {
          uint32_t c = static_cast<uint32_t>(a[i] & 0xFFFF);
          if (c >= static_cast<uint32_t>(kCards) || !cfg_.cards[c].present)
            return fail(SIM_NO_CARD, "card %u does not exist (the simulated cards are: %s)", c, cardList_);
          *card = static_cast<int>(c);
          break;
        }
        case Slot::Port:
          portArg = i;
          break;
        case Slot::Area: case Slot::Record: case Slot::State: case Slot::TextPtr: case Slot::Out32:
          if (a[i] == 0)
            return fail(SIM_BAD_ARGUMENT, "argument %d of ordinal %u is a null address", i + 1, o.ordinal);
          break;
        case Slot::Event:
          if (static_cast<port::Handle>(a[i]) == port::kNullHandle)
            return fail(SIM_BAD_ARGUMENT, "argument %d of ordinal %u is the null event handle", i + 1, o.ordinal);
          break;
        default:
          break;
      }
    }
    if (*card >= 0 && needOpen && !cards_[*card].open)
      return fail(SIM_CARD_NOT_OPEN, "card %d is not open", *card);
    if (portArg >= 0 && *card >= 0) {
      uint16_t p = static_cast<uint16_t>(a[portArg] & 0xFFFF);
      uint16_t have = portsOf(*card, o.kind);
      if (p >= have)
        return fail(SIM_NO_PORT, "card %d (model %u) has no port %u of kind %u (it has %u)", *card,
                    cfg_.cards[*card].model, p, o.kind, have);
      *port = p;
    }
    return SIM_OK;
  }

  // The stream of (card, port, kind), made on first use (mu_ held).
  Stream& streamOf(int card, uint16_t port, const KindInfo& k) {
    Stream& s = cards_[card].streams[key(port, k.kind)];
    if (s.info == nullptr) {
      s.info = &k;
      s.card = static_cast<uint16_t>(card);
      s.port = port;
      s.rate = cfg_.rate[k.kind];
      s.drain = cfg_.drain[k.kind];
      s.ring.resize(cfg_.queueCapacity);
      s.serial = ++streamSerial_;
      if (cfg_.cards[card].replayed) {
        // A replayed card's streams hold what the file holds: nothing else.
        s.rate = 0;
        s.drain = false;
        s.replay = replayStreamOf(cfg_.replay, static_cast<uint16_t>(card), port, k.kind);
        if (s.replay >= 0) {
          s.recorded.resize(static_cast<size_t>(cfg_.queueCapacity) * k.recordSize);
          ensureReplayer();  // reads its first records ahead before the stream starts
        }
      }
    }
    return s;
  }

  const Refusal* refusal(int card, uint16_t port, uint32_t kind) const {
    for (int i = 0; i < cfg_.refusalCount; ++i) {
      const Refusal& r = cfg_.refusals[i];
      if (r.card == card && (r.port < 0 || r.port == port) &&
          (r.kind < 0 || static_cast<uint32_t>(r.kind) == kind))
        return &r;
    }
    return nullptr;
  }

  // Starts the generator thread once and makes it look at the streams again
  // (mu_ held).
  void ensureGenerator() {
    ++wakeups_;
    if (!generatorStarted_) {
      generatorStarted_ = true;
      generator_ = std::thread([this] { generate(); });
      // Named, so that measurements of the server can leave the simulated
      // hardware's own work out.
      pthread_setname_np(generator_.native_handle(), "devsim-gen");
    }
    cv_.notify_all();
  }

  // Starts the replay thread once and makes it look at the streams again
  // (mu_ held).
  void ensureReplayer() {
    ++replayWakeups_;
    if (!replayerStarted_) {
      replayerStarted_ = true;
      replayer_ = std::thread([this] { replay(); });
      pthread_setname_np(replayer_.native_handle(), "devsim-replay");
    }
    replayCv_.notify_all();
  }

  // Opens a cursor per stream of the recording (at the device's making).
  bool openReplay() {
    for (int i = 0; i < cfg_.replay.streamCount; ++i) {
      auto st = std::make_unique<ReplayState>();
      if (!st->cursor.open(&cfg_.replay, i, configError_, sizeof configError_)) return false;
      replay_.push_back(std::move(st));
    }
    return true;
  }

  // ---- Library and card calls. ------------------------------------------

  int32_t lastErrorText(uintptr_t out) {
    if (out == 0) return fail(SIM_BAD_ARGUMENT, "ordinal 173 needs the address of a text pointer");
    const char* text = t_error;
    std::memcpy(ptr(out), &text, sizeof text);
    return SIM_OK;
  }

  int32_t cardCount() {
    int32_t n = 0;
    for (int c = 0; c < kCards; ++c) n += cfg_.cards[c].present ? 1 : 0;
    return n;
  }

  int32_t prepare(const OrdinalInfo& o, const uintptr_t* a) {
    std::lock_guard<std::mutex> lk(mu_);
    int card;
    uint16_t port;
    return check(o, a, false, &card, &port);
  }

  int32_t open(const OrdinalInfo& o, const uintptr_t* a) {
    std::lock_guard<std::mutex> lk(mu_);
    int card;
    uint16_t port;
    int32_t r = check(o, a, false, &card, &port);
    if (r != SIM_OK) return r;
    if (cfg_.cards[card].failOpenCode != 0)
      return fail(cfg_.cards[card].failOpenCode,
                  "card %d cannot be opened: a fault set by the simulator's configuration", card);
    if (cards_[card].open) return fail(SIM_CARD_ALREADY_OPEN, "card %d is open already", card);
    cards_[card].open = true;
    cards_[card].images.clear();  // card-management calls may have set some while it was closed
    return SIM_OK;
  }

  int32_t close(const OrdinalInfo& o, const uintptr_t* a) {
    std::lock_guard<std::mutex> lk(mu_);
    int card;
    uint16_t port;
    int32_t r = check(o, a, true, &card, &port);
    if (r != SIM_OK) return r;
    Card& c = cards_[card];
    c.open = false;
    c.event = port::kNullHandle;
    c.streams.clear();
    c.images.clear();
    return SIM_OK;
  }

  int32_t info(const OrdinalInfo& o, const uintptr_t* a) {
    uint32_t values[4];
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, false, &card, &port);
      if (r != SIM_OK) return r;
      uint32_t model = cfg_.cards[card].model;
      uint32_t ports = 0;
      for (size_t i = 0; i < kKindCount; ++i)
        if (kKinds[i].recordSize != 0) ports += portsOf(card, kKinds[i].kind);
      values[0] = kSerialBase + static_cast<uint32_t>(card);
      values[1] = kFirmwareVersion;
      values[2] = ports;
      values[3] = model;
    }
    for (int i = 0; i < 4; ++i) put32(ptr(a[1 + i]), values[i]);
    return SIM_OK;
  }

  // ---- Streams. -------------------------------------------------------

  int32_t registerEvent(const OrdinalInfo& o, const uintptr_t* a) {
    port::Handle toSignal = port::kNullHandle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      const port::Handle event = static_cast<port::Handle>(a[o.argc - 1]);
      if (const Refusal* f = refusal(card, port, o.kind))
        return fail(f->code,
                    "the registration of kind %u on card %d port %u was refused: a fault set by the "
                    "simulator's configuration",
                    o.kind, card, port);
      if (o.kind == kCardEventKind) {
        Card& c = cards_[card];
        c.event = event;
        if (cfg_.cardEventMs != 0) {
          c.nextEventUs = nowUs() + uint64_t{cfg_.cardEventMs} * 1000;
          ensureGenerator();
        }
        return SIM_OK;
      }
      Stream& s = streamOf(card, port, *kindInfo(o.kind));
      s.event = event;
      // A stream that has records waiting tells its new event at once.
      if (s.started && (s.count > 0 || s.drain)) toSignal = event;
    }
    if (toSignal != port::kNullHandle) port::setEvent(toSignal);
    return SIM_OK;
  }

  int32_t start(const OrdinalInfo& o, const uintptr_t* a) {
    port::Handle toSignal = port::kNullHandle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      Stream& s = streamOf(card, port, *kindInfo(o.kind));
      if (s.started) return SIM_OK;  // already running: nothing changes
      s.started = true;
      s.startUs = nowUs();
      s.due = s.produced = s.delivered = s.lost = 0;
      s.head = s.count = 0;
      if (s.replay >= 0) {
        s.lastStartNs = nowNs();
        if (!s.timelineBegun) {
          s.timelineBegun = true;
          s.timelineNs = s.lastStartNs;
        }
        ensureReplayer();
      } else if (s.drain) {
        toSignal = s.event;
      } else if (s.rate != 0) {
        ensureGenerator();
      }
    }
    if (toSignal != port::kNullHandle) port::setEvent(toSignal);
    return SIM_OK;
  }

  int32_t stop(const OrdinalInfo& o, const uintptr_t* a) {
    std::lock_guard<std::mutex> lk(mu_);
    int card;
    uint16_t port;
    int32_t r = check(o, a, true, &card, &port);
    if (r != SIM_OK) return r;
    streamOf(card, port, *kindInfo(o.kind)).started = false;  // the queue stays readable
    return SIM_OK;
  }

  int32_t query(const OrdinalInfo& o, const uintptr_t* a) {
    uint16_t state;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      state = streamOf(card, port, *kindInfo(o.kind)).started ? 1 : 0;
    }
    put16(ptr(a[2]), state);
    return SIM_OK;
  }

  int32_t read(const OrdinalInfo& o, const uintptr_t* a) {
    const KindInfo& k = *kindInfo(o.kind);
    bool have = false;
    Entry e{};
    int card;
    uint16_t port;
    uint8_t recorded[kMaxRecordBytes];
    bool isRecorded = false;
    bool wakeReplayer = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      Stream& s = streamOf(card, port, k);
      if (s.replay >= 0) {
        isRecorded = true;
        if (s.count > 0) {
          std::memcpy(recorded, s.recorded.data() + static_cast<size_t>(s.head) * k.recordSize, k.recordSize);
          s.head = (s.head + 1) % static_cast<uint32_t>(s.ring.size());
          --s.count;
          ++s.delivered;
          have = true;
          // As fast as it is read: half the queue read, the replay thread fills it again.
          if (cfg_.replay.asFast && s.count == s.ring.size() / 2) {
            ++replayWakeups_;
            wakeReplayer = true;
          }
        }
      } else if (s.count > 0) {
        e = s.ring[s.head];
        s.head = (s.head + 1) % static_cast<uint32_t>(s.ring.size());
        --s.count;
        have = true;
      } else if (s.started && s.drain) {
        e = Entry{s.nextSeq++, nowUs()};
        ++s.produced;
        have = true;
      }
      if (have && !isRecorded) ++s.delivered;
    }
    if (wakeReplayer) replayCv_.notify_all();
    uint8_t* out = ptr(a[2]);
    if (have && isRecorded) {
      std::memcpy(out, recorded, k.recordSize);  // exactly as recorded
    } else if (have) {
      // With QIV_DEVSIM_STAMP=read every record carries the time it was
      // handed to the server instead (the latency benchmark's start point).
      static const bool stampRead = [] {
        const char* v = std::getenv("QIV_DEVSIM_STAMP");
        return v != nullptr && std::strcmp(v, "read") == 0;
      }();
      if (stampRead) e.timeUs = nowUs();
      writeRecord(out, k, static_cast<uint16_t>(card), port, e);
    } else {
      put32(out + k.presenceOffset, 0);  // nothing to give; the rest stays as it was
    }
    return SIM_OK;
  }

  // A stream's counters since its last start; the lost count sits where the
  // family's answer has it.
  int32_t statistics(const OrdinalInfo& o, const uintptr_t* a) {
    uint32_t v[6];
    uint32_t lost;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      const Stream& s = streamOf(card, port, *kindInfo(o.kind));
      v[0] = static_cast<uint32_t>(s.produced);
      v[1] = static_cast<uint32_t>(s.delivered);
      v[2] = s.count;
      v[3] = static_cast<uint32_t>(s.ring.size());
      v[4] = s.started ? 1 : 0;
      v[5] = s.drain ? 0 : s.rate;
      lost = static_cast<uint32_t>(s.lost);
    }
    const Slot& area = o.args[2];
    uint32_t len = areaBytes(area);
    uint8_t* out = ptr(a[2]);
    std::memset(out, 0, len);
    for (uint32_t i = 0; i < 6 && 4 * i + 4 <= len; ++i) put32(out + 4 * i, v[i]);
    if (o.lostOffset + 4u <= len) put32(out + o.lostOffset, lost);
    return SIM_OK;
  }

  // ---- Settings. --------------------------------------------------------

  static uint32_t areaBytes(const Slot& s) {
    if (s.length != 0) return s.length;
    uint32_t toEnd = s.offset < kBlockEnd ? kBlockEnd - s.offset : 0;
    return std::min(kOpenAreaBytes, toEnd);
  }

  // Values are stored at their block offsets in the settings of (card, port,
  // family); areas are answered from the same place. So a call that passes a
  // value at offset N is read back by any call of the family whose area
  // covers N on the same card and port.
  int32_t generic(const OrdinalInfo& o, const uintptr_t* a) {
    port::Handle toSignal = port::kNullHandle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int card;
      uint16_t port;
      int32_t r = check(o, a, o.family != kLibraryFamily, &card, &port);
      if (r != SIM_OK) return r;
      uint32_t k = key(port, o.family);
      Image* img;
      if (card >= 0) {
        auto it = cards_[card].images.find(k);
        if (it == cards_[card].images.end()) it = cards_[card].images.emplace(k, Image{}).first;
        img = &it->second;
      } else {
        auto it = libraryImages_.find(k);
        if (it == libraryImages_.end()) it = libraryImages_.emplace(k, Image{}).first;
        img = &it->second;
      }
      bool storedValue = false;
      for (int i = 0; i < o.argc; ++i) {
        const Slot& s = o.args[i];
        if (s.what != Slot::Value || s.offset < kImageBegin || s.offset + s.width > kImageEnd) continue;
        uint32_t v = static_cast<uint32_t>(a[i]);
        std::memcpy(img->bytes + (s.offset - kImageBegin), &v, s.width);  // little-endian low bytes
        storedValue = true;
      }
      for (int i = 0; i < o.argc; ++i) {
        const Slot& s = o.args[i];
        if (s.what != Slot::Area) continue;
        uint32_t len = areaBytes(s);
        uint8_t* out = ptr(a[i]);
        uint32_t begin = std::max<uint32_t>(s.offset, kImageBegin);
        uint32_t end = std::min<uint32_t>(s.offset + len, kImageEnd);
        std::memset(out, 0, len);
        if (begin < end) std::memcpy(out + (begin - s.offset), img->bytes + (begin - kImageBegin), end - begin);
      }
      // A card-level setting changes the card's state: its event says so.
      bool cardLevel = o.family == kLibraryFamily || o.family == 16 || o.family == 17 || o.family == 19;
      if (card >= 0 && cardLevel && storedValue && cards_[card].open) toSignal = cards_[card].event;
    }
    if (toSignal != port::kNullHandle) port::setEvent(toSignal);
    return SIM_OK;
  }

  // ---- The generator thread. --------------------------------------------

  // a * b / c rounded down (or up), without overflow in between; b and c are
  // below 2^32 (rates and microseconds per second).
  static uint64_t mulDiv(uint64_t a, uint32_t b, uint32_t c, bool up) {
#ifdef __SIZEOF_INT128__
    using u128 = unsigned __int128;
    return static_cast<uint64_t>((static_cast<u128>(a) * b + (up ? c - 1 : 0)) / c);
#else
    // a = q * c + r with r < c, so r * b + c - 1 < 2^64.
    uint64_t q = a / c, r = a % c;
    return q * b + (r * b + (up ? c - 1 : 0)) / c;
#endif
  }

  // Produces the records of a timed stream that are due by `now`; returns how
  // many and lowers *next to the time the following one is due.
  uint64_t produce(Stream& s, uint64_t now, uint64_t* next) {
    uint64_t elapsed = now > s.startUs ? now - s.startUs : 0;
    uint64_t due = mulDiv(elapsed, s.rate, 1000000u, false);
    uint64_t n = due > s.due ? due - s.due : 0;
    uint32_t cap = static_cast<uint32_t>(s.ring.size());
    uint64_t stored = std::min<uint64_t>(n, cap - s.count);
    for (uint64_t i = 0; i < stored; ++i) {
      uint64_t index = s.due + i + 1;  // the index-th record since the start
      uint64_t at = s.startUs + mulDiv(index, 1000000u, s.rate, false);
      s.ring[(s.head + s.count) % cap] = Entry{static_cast<uint32_t>(s.nextSeq + i), at};
      ++s.count;
    }
    s.nextSeq += static_cast<uint32_t>(n);
    s.lost += n - stored;
    s.produced += n;
    s.due = due;
    uint64_t following = s.startUs + mulDiv(due + 1, 1000000u, s.rate, true);
    *next = std::min(*next, following);
    return n;
  }

  void generate() {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<port::Handle> signals;
    while (!stop_) {
      const uint64_t seen = wakeups_;
      uint64_t now = nowUs();
      uint64_t next = UINT64_MAX;
      signals.clear();
      for (Card& c : cards_) {
        if (!c.open) continue;
        for (auto& [k, s] : c.streams) {
          if (!s.started || s.drain || s.rate == 0) continue;
          if (produce(s, now, &next) > 0 && s.event != port::kNullHandle) signals.push_back(s.event);
        }
        if (c.event != port::kNullHandle && cfg_.cardEventMs != 0) {
          if (now >= c.nextEventUs) {
            signals.push_back(c.event);
            c.nextEventUs = now + uint64_t{cfg_.cardEventMs} * 1000;
          }
          next = std::min(next, c.nextEventUs);
        }
      }
      if (!signals.empty()) {
        lk.unlock();
        for (port::Handle h : signals) port::setEvent(h);
        lk.lock();
      }
      // A start or registration made meanwhile bumped wakeups_: look again at once.
      auto woken = [&] { return stop_ || wakeups_ != seen; };
      if (next == UINT64_MAX) {
        cv_.wait(lk, woken);
      } else {
        // At most once a millisecond: faster streams get their records in batches.
        uint64_t at = std::max(next, now + 1000);
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::microseconds(at)), woken);
      }
    }
  }

  // ---- The replay thread. -----------------------------------------------

  // A stream of the recording, as the replay thread alone sees it.
  struct ReplayState {
    ReplayCursor cursor;
    uint64_t serial = 0;   // of the stream the cursor is positioned for (0: none)
    bool told = false;     // its failure was reported
  };
  // What the thread does for a stream with mu_ released.
  struct ReplayWork {
    bool restart = false;
    bool fill = false;
    bool tell = false;
    uint64_t skipBelow = 0;
  };

  // A record of the recording into its stream's queue (mu_ held), with the
  // losses the recording had just before it: a full queue drops it and
  // counts it lost, as the generator does.
  static void releaseRecorded(Stream& s, const uint8_t* bytes, uint64_t drops) {
    s.produced += drops + 1;
    s.lost += drops;
    const uint32_t cap = static_cast<uint32_t>(s.ring.size());
    if (s.count == cap) {
      ++s.lost;
      return;
    }
    const size_t size = s.info->recordSize;
    std::memcpy(s.recorded.data() + static_cast<size_t>((s.head + s.count) % cap) * size, bytes, size);
    ++s.count;
  }

  // Releases the recording's records into the queues of their started
  // streams: at their due times on each stream's timeline, or as fast as the
  // queue has room. Reads the file (through the cursors) with mu_ released.
  void replay() {
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake at the due time, not up to 50 us after it
#endif
    const ReplayPlan& plan = cfg_.replay;
    const int n = plan.streamCount;
    std::vector<ReplayWork> work(static_cast<size_t>(n));
    std::vector<port::Handle> signals;
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      const uint64_t seen = replayWakeups_;
      const uint64_t now = nowNs();
      uint64_t next = UINT64_MAX;
      bool outside = false;  // work to do with mu_ released
      signals.clear();
      for (int i = 0; i < n; ++i) {
        ReplayState& st = *replay_[static_cast<size_t>(i)];
        ReplayWork& w = work[static_cast<size_t>(i)];
        w = ReplayWork{};
        const ReplayStream& rs = plan.streams[i];
        Card& card = cards_[rs.card];
        if (!card.open) continue;
        auto it = card.streams.find(key(rs.port, rs.kind));
        if (it == card.streams.end()) continue;
        Stream& s = it->second;
        if (st.serial != s.serial) {  // a stream made anew: its recording from the start, read ahead now
          st.serial = s.serial;
          w.restart = w.fill = outside = true;
          continue;
        }
        if (!s.timelineBegun) continue;
        if (st.cursor.failed() && !st.told) {
          st.told = w.tell = outside = true;
          continue;
        }
        if (!s.started) continue;  // at its next start, what fell due meanwhile is passed over
        const uint64_t skipBelow = plan.asFast ? 0 : s.lastStartNs - s.timelineNs;
        bool released = false;
        while (st.cursor.held() > 0) {
          if (plan.asFast) {
            if (s.count == s.ring.size()) break;  // a read makes room
          } else {
            const uint64_t due = s.timelineNs + st.cursor.frontDue();
            if (due < s.lastStartNs) {  // due while the stream was stopped
              st.cursor.pop();
              continue;
            }
            if (due > now) {
              next = std::min(next, due);
              break;
            }
          }
          releaseRecorded(s, st.cursor.frontBytes(), st.cursor.frontDrops());
          st.cursor.pop();
          released = true;
        }
        if (released && s.event != port::kNullHandle) signals.push_back(s.event);
        if (st.cursor.held() < ReplayCursor::kAhead / 2 && st.cursor.more()) {
          w.fill = outside = true;
          w.skipBelow = skipBelow;
        }
      }
      if (!signals.empty() || outside) {
        lk.unlock();
        for (port::Handle h : signals) port::setEvent(h);
        for (int i = 0; i < n; ++i) {
          ReplayState& st = *replay_[static_cast<size_t>(i)];
          const ReplayWork& w = work[static_cast<size_t>(i)];
          if (w.restart) {
            st.cursor.restart();
            st.told = false;
          }
          if (w.fill) st.cursor.fill(w.skipBelow);
          if (w.tell) {
            const ReplayStream& rs = plan.streams[i];
            std::fprintf(stderr, "simulated device library: the replay of card %u port %u kind %u stops: %s\n",
                         rs.card, rs.port, rs.kind, st.cursor.error());
          }
        }
        lk.lock();
        if (outside) continue;  // what was read may be due already
      }
      auto woken = [&] { return stop_ || replayWakeups_ != seen; };
      if (next == UINT64_MAX) {
        replayCv_.wait(lk, woken);
        continue;
      }
      // Wait until a little before the next record is due, then spin (mu_
      // released) until it is.
      const uint64_t spinNs = uint64_t{cfg_.replaySpinUs} * 1000;
      const uint64_t wakeAt = next > spinNs ? next - spinNs : 0;
      if (nowNs() < wakeAt) {
        replayCv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeAt)), woken);
        continue;
      }
      lk.unlock();
      while (nowNs() < next) spinPause();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread generator_;
  bool generatorStarted_ = false;
  bool stop_ = false;
  uint64_t wakeups_ = 0;  // raised whenever the generator has new work
  std::condition_variable replayCv_;
  std::thread replayer_;
  bool replayerStarted_ = false;
  uint64_t replayWakeups_ = 0;  // raised whenever the replay thread has new work
  uint64_t streamSerial_ = 0;
  std::vector<std::unique_ptr<ReplayState>> replay_;  // one per stream of the recording
  Config cfg_;
  bool configOk_ = false;
  char configError_[kErrorTextSize] = "";
  char cardList_[64] = "";
  Card cards_[kCards];
  std::map<uint32_t, Image> libraryImages_;  // calls that name no card
};

Device& device() {
#ifdef _WIN32
  // Lives until the process ends: a DLL's static destructors run at process
  // detach, after Windows has ended every other thread, and joining the
  // generator there would wait for ever.
  static Device* d = new Device;
  return *d;
#else
  static Device d;
  return d;
#endif
}

}  // namespace

int32_t simCall(uint16_t ordinal, const uintptr_t* args, int n) { return device().call(ordinal, args, n); }

int32_t requestReplay(const char* path, double speed, bool asFast, bool loop, char* out, size_t outLen) {
  if (out == nullptr || outLen == 0) return SIM_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> lk(g_requestMu);
    if (g_deviceMade) {
      std::snprintf(out, outLen, "the simulated device library has read its configuration already: a replay is "
                                 "asked for before its first call");
      return SIM_BAD_CALL;
    }
    if (path == nullptr || std::strlen(path) >= sizeof g_requestPath) {
      std::snprintf(out, outLen, "the replay's file name is missing or longer than %zu characters",
                    sizeof g_requestPath - 1);
      return SIM_BAD_ARGUMENT;
    }
    std::snprintf(g_requestPath, sizeof g_requestPath, "%s", path);
    g_request = ReplayRequest{g_requestPath, speed, asFast, loop};
    g_haveRequest = true;
  }
  return device().describeReplay(out, outLen);
}

}  // namespace qiv::devsim

// The entry point only the simulated library has (devsim/replay_entry.h).
extern "C" __attribute__((visibility("default"))) int32_t qiv_devsim_replay(const char* path, double speed,
                                                                           int32_t asFast, int32_t loop, char* out,
                                                                           uint32_t outLen) {
  if (path == nullptr || *path == '\0') {
    if (out != nullptr && outLen > 0) std::snprintf(out, outLen, "no recording is named");
    return qiv::devsim::SIM_BAD_ARGUMENT;
  }
  return qiv::devsim::requestReplay(path, speed, asFast != 0, loop != 0, out, outLen);
}
static_assert(std::is_same_v<decltype(&qiv_devsim_replay), qiv::devsim::ReplayEntry>);
