// A scripted stand-in for the device library, installed in place of the bound
// library for the core's tests. It records every call, answers from a script,
// can write into the areas it is given and remembers registered events so a
// test can signal them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/devicelib/devicelib.h"
#include "port/port.h"

namespace qiv::test {

struct DeviceCall {
  uint16_t ordinal;
  std::vector<DevArg> args;
  // For each argument: its offset in the watched request block when it is an
  // address inside it, else -1.
  std::vector<long> blockOffsets;
};

class DeviceDouble {
 public:
  // Installs itself as the device dispatch; the destructor restores it.
  DeviceDouble();
  ~DeviceDouble();
  DeviceDouble(const DeviceDouble&) = delete;
  DeviceDouble& operator=(const DeviceDouble&) = delete;

  // Addresses inside [base, base + size) are reported as block offsets.
  void watchBlock(const void* base, size_t size);

  // Every answer is 1 unless scripted. A handler sees the arguments and its
  // return value is the answer; it may write through address arguments. An
  // empty handler removes the one set before.
  using Handler = std::function<int32_t(const DevArg* args, int n)>;
  void onCall(uint16_t ordinal, Handler h);
  void setResult(uint16_t ordinal, int32_t result);
  // Answers the next `count` calls of `ordinal` with `result`, then as before.
  void setResultFor(uint16_t ordinal, int32_t result, int count);
  // Ordinal 173's text.
  void setErrorText(const char* text);

  // Read operations of the kind table: answers from a queue of records per
  // (card, port, kind); an empty queue answers 1 with the presence field 0.
  void queueRecord(uint16_t card, uint16_t port, uint32_t kind, std::vector<uint8_t> record);
  // A record source that never runs dry: each read copies `record` and bumps
  // the u32 at `seqOffset` (for benchmarks and stress tests). count < 0: endless.
  void setRecordSource(uint16_t card, uint16_t port, uint32_t kind, std::vector<uint8_t> record,
                       uint32_t seqOffset, long count);

  // The event last registered for (card, port, kind), 0 if none. Kind 17 uses port 0.
  port::Handle registeredEvent(uint16_t card, uint16_t port, uint32_t kind) const;
  bool signal(uint16_t card, uint16_t port, uint32_t kind);

  std::vector<DeviceCall> calls() const;
  std::vector<DeviceCall> callsOf(uint16_t ordinal) const;
  size_t countOf(uint16_t ordinal) const;
  void clearCalls();
  // Benchmarks and stress tests turn the call log off (it grows per call).
  void setRecording(bool on);

 private:
  static int32_t dispatch(uint16_t ordinal, const DevArg* args, int n);
  int32_t handle(uint16_t ordinal, const DevArg* args, int n);

  struct Impl;
  Impl* impl_;
};

}  // namespace qiv::test
