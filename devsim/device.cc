// The simulated cards: open and close, settings, streams and their generator.
//
// Invariants (all under mu_):
// - a card's streams, settings and kind-17 event exist only while it is open;
//   closing it returns it to the state it had before its first open;
// - a stream's queue holds at most cfg_.queueCapacity entries; a record that
//   finds it full is dropped and counted in `lost`, never stored;
// - sequence numbers of a stream rise by one for every record it produces,
//   stored or dropped, so a reader sees each loss as a gap.
// Events are signalled, and calls made slow, with mu_ released.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "devsim/config.h"
#include "devsim/models.h"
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

class Device {
 public:
  Device() {
    configOk_ = loadConfig(&cfg_, configError_, sizeof configError_);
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
    if (generator_.joinable()) generator_.join();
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
      if (s.drain) {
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
    {
      std::lock_guard<std::mutex> lk(mu_);
      int32_t r = check(o, a, true, &card, &port);
      if (r != SIM_OK) return r;
      Stream& s = streamOf(card, port, k);
      if (s.count > 0) {
        e = s.ring[s.head];
        s.head = (s.head + 1) % static_cast<uint32_t>(s.ring.size());
        --s.count;
        have = true;
      } else if (s.started && s.drain) {
        e = Entry{s.nextSeq++, nowUs()};
        ++s.produced;
        have = true;
      }
      if (have) ++s.delivered;
    }
    uint8_t* out = ptr(a[2]);
    if (have) {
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread generator_;
  bool generatorStarted_ = false;
  bool stop_ = false;
  uint64_t wakeups_ = 0;  // raised whenever the generator has new work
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

}  // namespace qiv::devsim
