/*
 * Puts a scripted double behind the device dispatch for as long as one instance lives. Calls enter
 * through the static dispatch, which forwards them to the current instance; there the call is
 * logged, the effect of a stream registration or record read is carried out, and only then is an
 * answer chosen from the script. Script, log, event table and record sources share one mutex, so a
 * test thread can change them while other threads call. The double must be built before the tested
 * code makes calls and must outlive the last of them.
 */
#include "tests/support/device_double.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>

#include "core/streams/streams.h"

namespace qiv::test {
namespace {
// The dispatch function has no instance argument, so it finds its double here. Only the double
// built last receives calls.
DeviceDouble* g_current = nullptr;
}  // namespace

using StreamKey = std::tuple<uint16_t, uint16_t, uint32_t>;

struct DeviceDouble::Impl {
  mutable std::mutex mu;
  const uint8_t* blockBase = nullptr;
  size_t blockSize = 0;
  std::map<uint16_t, Handler> handlers;
  std::map<uint16_t, int32_t> results;
  // Used up from the front, ahead of handlers and standing results.
  std::map<uint16_t, std::deque<int32_t>> onceResults;
  std::string errorText = "no error";
  // Points into errorText, so it must be taken again after every change of that string.
  const char* errorTextPtr = nullptr;
  std::vector<DeviceCall> calls;
  bool recording = true;
  std::map<StreamKey, port::Handle> events;
  struct Source {
    std::deque<std::vector<uint8_t>> queue;
    std::vector<uint8_t> endless;
    uint32_t seqOffset = 0;
    // At 0 the endless record is not delivered, which is also the state of a source that
    // queueRecord created.
    long remaining = 0;  // < 0: endless
    uint32_t seq = 0;
  };
  std::map<StreamKey, Source> sources;
};

DeviceDouble::DeviceDouble() : impl_(new Impl) {
  // Set before the dispatch is installed, since a call may arrive as soon as it is.
  g_current = this;
  impl_->errorTextPtr = impl_->errorText.c_str();
  setDeviceDispatch(&DeviceDouble::dispatch);
}

DeviceDouble::~DeviceDouble() {
  // The reverse of the constructor: the dispatch goes first, so no new call is sent to a cleared
  // pointer or a deleted Impl.
  setDeviceDispatch(nullptr);
  g_current = nullptr;
  delete impl_;
}

void DeviceDouble::watchBlock(const void* base, size_t size) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->blockBase = static_cast<const uint8_t*>(base);
  impl_->blockSize = size;
}

void DeviceDouble::onCall(uint16_t ordinal, Handler h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // An empty function must be erased, not stored: handle() goes by the presence of the key, and
  // calling an empty std::function throws.
  if (h) impl_->handlers[ordinal] = std::move(h);
  else impl_->handlers.erase(ordinal);
}

void DeviceDouble::setResult(uint16_t ordinal, int32_t result) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->results[ordinal] = result;
}

void DeviceDouble::setResultFor(uint16_t ordinal, int32_t result, int count) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Appends to what is still pending: -1 twice and then 5 once gives -1, -1, 5.
  for (int i = 0; i < count; ++i) impl_->onceResults[ordinal].push_back(result);
}

void DeviceDouble::setErrorText(const char* text) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->errorText = text;
  // The assignment may move the characters, so a pointer handed out earlier is good only until the
  // next change of text.
  impl_->errorTextPtr = impl_->errorText.c_str();
}

void DeviceDouble::queueRecord(uint16_t card, uint16_t port, uint32_t kind,
                               std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->sources[{card, port, kind}].queue.push_back(std::move(record));
}

void DeviceDouble::setRecordSource(uint16_t card, uint16_t port, uint32_t kind,
                                   std::vector<uint8_t> record, uint32_t seqOffset, long count) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Impl::Source& s = impl_->sources[{card, port, kind}];
  // Queued records stay and are delivered before this one; only the endless part and its numbering
  // start again.
  s.endless = std::move(record);
  s.seqOffset = seqOffset;
  s.remaining = count;
  s.seq = 0;
}

port::Handle DeviceDouble::registeredEvent(uint16_t card, uint16_t port, uint32_t kind) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->events.find({card, port, kind});
  return it == impl_->events.end() ? port::kNullHandle : it->second;
}

bool DeviceDouble::signal(uint16_t card, uint16_t port, uint32_t kind) {
  // The lookup takes and releases the mutex itself, so the event is set without it and a woken
  // thread can call the double at once.
  port::Handle h = registeredEvent(card, port, kind);
  return h != port::kNullHandle && port::setEvent(h);
}

std::vector<DeviceCall> DeviceDouble::calls() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->calls;
}

std::vector<DeviceCall> DeviceDouble::callsOf(uint16_t ordinal) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<DeviceCall> out;
  for (const DeviceCall& c : impl_->calls)
    if (c.ordinal == ordinal) out.push_back(c);
  return out;
}

size_t DeviceDouble::countOf(uint16_t ordinal) const { return callsOf(ordinal).size(); }

void DeviceDouble::clearCalls() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->calls.clear();
}

void DeviceDouble::setRecording(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->recording = on;
}

int32_t DeviceDouble::dispatch(uint16_t ordinal, const DevArg* args, int n) {
  return g_current->handle(ordinal, args, n);
}

int32_t DeviceDouble::handle(uint16_t ordinal, const DevArg* args, int n) {
  Handler handler;
  {
    std::unique_lock<std::mutex> l(impl_->mu);
    DeviceCall c{ordinal, std::vector<DevArg>(args, args + n), {}};
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(args[i]);
      // The range is half open: with a block of 16 bytes, base + 15 gives offset 15 and base + 16
      // gives -1. Plain numbers are compared as addresses too.
      bool inside = impl_->blockBase != nullptr && p >= impl_->blockBase &&
                    p < impl_->blockBase + impl_->blockSize;
      c.blockOffsets.push_back(inside ? static_cast<long>(p - impl_->blockBase) : -1);
    }
    if (impl_->recording) impl_->calls.push_back(std::move(c));

    // Only the text pointer is written here; the answer itself still comes from the script below.
    if (ordinal == ORD_LAST_ERROR_TEXT && n == 1) {
      *reinterpret_cast<const char**>(args[0]) = impl_->errorTextPtr;
    }
    // Stream registrations and reads, from the kind table.
    for (StreamKind kind : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 17u, 18u, 20u, 21u}) {
      const StreamKindInfo* k = streamKindInfo(kind);
      if (k == nullptr) continue;
      if (ordinal == k->registerOrd) {
        // Kind 17 registers with two arguments and no port, so its event is filed under port 0. A
        // later registration for the same key replaces the earlier one.
        if (kind == 17 && n == 2)
          impl_->events[{static_cast<uint16_t>(args[0]), 0, 17}] = static_cast<port::Handle>(args[1]);
        else if (n == 3)
          impl_->events[{static_cast<uint16_t>(args[0]), static_cast<uint16_t>(args[1]), kind}] =
              static_cast<port::Handle>(args[2]);
      }
      // A readOrd of 0 means the kind has no read operation. A handler set for the ordinal takes
      // over the whole read, so no record is consumed for it.
      if (ordinal == k->readOrd && k->readOrd != 0 && n == 3 && !impl_->handlers.count(ordinal)) {
        uint8_t* rec = reinterpret_cast<uint8_t*>(args[2]);
        auto it = impl_->sources.find({static_cast<uint16_t>(args[0]),
                                       static_cast<uint16_t>(args[1]), kind});
        uint32_t zero = 0;
        if (it == impl_->sources.end()) {
          // Only the presence field is cleared; the rest of the caller's record keeps its old
          // bytes. The break leaves the kind loop, and an answer is still chosen below.
          std::memcpy(rec + k->presenceOffset, &zero, 4);
          break;
        }
        Impl::Source& s = it->second;
        if (!s.queue.empty()) {
          // A longer record is cut to recordSize, and a shorter one leaves the tail of the
          // caller's buffer as it was. The presence field is not set here, so the queued bytes
          // must contain it.
          std::memcpy(rec, s.queue.front().data(), std::min<size_t>(s.queue.front().size(), k->recordSize));
          s.queue.pop_front();
        } else if (!s.endless.empty() && s.remaining != 0) {
          std::memcpy(rec, s.endless.data(), std::min<size_t>(s.endless.size(), k->recordSize));
          // Incremented before it is written, so the first record carries 1. With a recordSize of
          // 64, an offset of 60 is still written and 61 is not.
          ++s.seq;
          if (s.seqOffset + 4 <= k->recordSize) std::memcpy(rec + s.seqOffset, &s.seq, 4);
          // With a count of 3, the third read brings this to 0 and the fourth finds no record. A
          // negative count is left alone and so never runs out.
          if (s.remaining > 0) --s.remaining;
        } else {
          std::memcpy(rec + k->presenceOffset, &zero, 4);
        }
      }
    }
    auto once = impl_->onceResults.find(ordinal);
    // These answers win even over a handler, which then does not run. A record read above is
    // already consumed, whatever answer follows.
    if (once != impl_->onceResults.end() && !once->second.empty()) {
      int32_t r = once->second.front();
      once->second.pop_front();
      return r;
    }
    auto h = impl_->handlers.find(ordinal);
    if (h != impl_->handlers.end()) {
      handler = h->second;
    } else {
      auto r = impl_->results.find(ordinal);
      return r == impl_->results.end() ? 1 : r->second;
    }
  }
  // Handlers run without the lock: they may call back into the double.
  return handler(args, n);
}

}  // namespace qiv::test
