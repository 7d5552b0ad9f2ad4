// Loads a private copy of the built device library with a configuration of
// the test's own, so every test gets fresh cards, and calls its entry points.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/devicelib/devicelib.h"
#include "port/port.h"

namespace qiv::devsim::test {

constexpr int kLimitMs = 10000;  // generous limit of every wait for an event
constexpr uint32_t kBlock = 10000;

// A replay asked for through qiv_devsim_replay before the first call, and
// what the library answered.
struct ReplayAsk {
  std::string path;
  double speed = 1.0;
  bool asFast = false;
  bool loop = false;
  int32_t result = 0;
  std::string answer;
};

class SimLibrary {
 public:
  SimLibrary() = default;
  ~SimLibrary();
  SimLibrary(const SimLibrary&) = delete;
  SimLibrary& operator=(const SimLibrary&) = delete;

  // configText nullptr: no configuration file (the built-in cards), unless
  // configPath names one. The configuration is read during load, by a first
  // call.
  // With `ask`, the replay is asked for before that first call.
  bool load(const char* configText, std::string* err, const char* configPath = nullptr, ReplayAsk* ask = nullptr);
  // The path of the loaded copy.
  const std::string& path() const { return libPath_; }
  void* handle() const { return lib_; }

  int32_t call(uint16_t ordinal, std::initializer_list<uintptr_t> args);
  // The calling thread's last error text (ordinal 173).
  std::string lastError();

  // Shorthands.
  // As the server opens a card: 179, whose answer is not kept, then 181.
  int32_t open(uint16_t card) {
    call(179, {card});
    return call(181, {card, addr(scratch_)});
  }
  int32_t close(uint16_t card) { return call(161, {card}); }
  uint32_t model(uint16_t card);

  template <typename T>
  static uintptr_t addr(T* p) { return reinterpret_cast<uintptr_t>(p); }

 private:
  void* lib_ = nullptr;
  std::string dir_;
  std::string libPath_;
  std::string configPath_;
  void* entries_[kMaxOrdinal + 1] = {};
  uint8_t scratch_[64] = {};
};

// A 10000-byte request block with accessors.
struct Block {
  uint8_t bytes[kBlock];
  Block() { std::memset(bytes, 0, sizeof bytes); }
  uintptr_t at(uint32_t off) { return reinterpret_cast<uintptr_t>(bytes + off); }
  uint16_t u16(uint32_t off) const { uint16_t v; std::memcpy(&v, bytes + off, 2); return v; }
  uint32_t u32(uint32_t off) const { uint32_t v; std::memcpy(&v, bytes + off, 4); return v; }
  uint64_t u64(uint32_t off) const { uint64_t v; std::memcpy(&v, bytes + off, 8); return v; }
};

inline uint16_t rd16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t rd32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t rd64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// An unnamed event of this process, closed at the end of the scope.
struct Event {
  port::Handle h = port::createEvent(nullptr);
  ~Event() { if (h != port::kNullHandle) port::closeHandle(h); }
  bool wait(int ms = kLimitMs) const { return port::waitEvent(h, ms) == port::kWaitSignalled; }
};

}  // namespace qiv::devsim::test
