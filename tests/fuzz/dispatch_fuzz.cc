// libFuzzer target over request dispatch: card management and every device
// request family, served in place in a request block against the device
// library test double, by four clients at once. After each input every
// client's session ends; then nothing may be left: no card open, no stream,
// no subscription, no given event. A leak, an out-of-bounds access or
// undefined behaviour stops the fuzzer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/channel/card_books.h"
#include "core/channel/card_management.h"
#include "core/channel/request_block.h"
#include "core/families/families.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"
#include "port/port.h"
#include "tests/fuzz/dispatch_fuzz.h"
#include "tests/support/device_double.h"

namespace qiv {
namespace {

test::DeviceDouble* g_device = nullptr;
port::Handle g_event = port::kNullHandle;  // the event client 0 gives
uint8_t g_block[kRequestBlockSize];
uint32_t g_pids[fuzz::kClients];

// Cards answer with a model code chosen by their index: the ordinary models,
// the pass-through model and an unknown one.
int32_t cardInfo(const DevArg* args, int n) {
  static const uint32_t kModels[] = {1, 16, 255, 8, 0, 2, 77, 3};
  if (n >= 5 && args[4] != 0) {
    uint32_t model = kModels[args[0] % 8];
    std::memcpy(reinterpret_cast<void*>(args[4]), &model, 4);
  }
  return 1;
}

void setUp() {
  setenv("QIV_NAMESPACE", "fuzz", 0);
  g_device = new test::DeviceDouble;
  g_device->setRecording(false);
  g_device->onCall(ORD_CARD_INFO, cardInfo);
  if (!port::acceptGivenEvents() || !streamsInit() || !cardBooksInit()) std::abort();
  g_event = port::createEvent(nullptr);
  g_pids[0] = port::currentProcessId();
  for (int i = 1; i < fuzz::kClients; ++i) g_pids[i] = 0x7000 + i;
}

// The end of a session, as the broker does it.
void endSession(uint32_t pid) {
  closeAllCards(pid);
  unsubscribeClient(pid);
  releaseLooseGifts(pid);
}

void serve(uint32_t pid, uint16_t type, char* lastErrorText) {
  const RequestBlock b{g_block};
  if (type == 0) {
    serveCardManagement(b, pid, lastErrorText);
  } else if (isFamilyType(type)) {
    serveFamilyRequest(b, pid);
  } else if (type == kTypeReadRecords) {
    serveReadRecordsRequest(b, pid);
  } else if (type == kTypeRingCapacity) {
    serveRingCapacityRequest(b, pid);
  } else if (type == kTypeMapRing) {
    serveMapRingRequest(b, pid);
  } else if (type == kTypeStreamFilter) {
    serveStreamFilterRequest(b, pid);
  } else if (type == kTypeServerClock) {
    serveServerClockRequest(b);
  } else if (type == kTypeEndSession) {
    endSession(pid);
  } else {
    b.setResult(RES_UNKNOWN_REQUEST);
  }
}

// What must hold once every client has gone.
void checkNothingLeft() {
  for (int c = 0; c < kCardCount; ++c)
    if (cardOpenCount[c].load() != 0) {
      std::fprintf(stderr, "card %d still counted open\n", c);
      std::abort();
    }
  for (int i = 0; i < kStreamSlots; ++i) {
    StreamSlot s;
    snapshotStreamSlot(i, &s);
    if (s.magic == SLOT_USED) {
      std::fprintf(stderr, "stream %d (card %u port %u kind %u) left\n", i, s.card, s.port, s.kind);
      std::abort();
    }
  }
  for (int k = 0; k < kSubscriberSlots; ++k) {
    Subscription u;
    snapshotSubscription(k, &u);
    if (u.magic == SLOT_USED) {
      std::fprintf(stderr, "subscription %d of client %u left\n", k, u.clientPid);
      std::abort();
    }
  }
  if (uint64_t bytes = sizedRingBytes(); bytes != 0) {
    std::fprintf(stderr, "%llu bytes of larger rings still counted\n", static_cast<unsigned long long>(bytes));
    std::abort();
  }
  if (size_t n = port::listGivenEvents(nullptr, 0); n != 0) {
    std::fprintf(stderr, "%zu given events left\n", n);
    std::abort();
  }
}

}  // namespace
}  // namespace qiv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  static bool ready = (setUp(), true);
  (void)ready;
  std::memset(g_block, 0, sizeof g_block);
  char lastErrorText[512] = "";
  size_t at = 0;
  while (size - at >= 7) {
    uint8_t client = data[at] % fuzz::kClients;
    uint16_t type = static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8);
    uint16_t subtype = static_cast<uint16_t>(data[at + 3] | data[at + 4] << 8);
    uint8_t flags = data[at + 5];
    uint8_t n = data[at + 6] > fuzz::kMaxArgBytes ? fuzz::kMaxArgBytes : data[at + 6];
    at += 7;
    if (size - at < n) break;
    const RequestBlock b{g_block};
    std::memcpy(g_block + kOffArgs, data + at, n);
    at += n;
    b.setU16(kOffType, type);
    b.setU16(kOffSubtype, subtype);
    if (flags & fuzz::kGiveEvent) b.setU32(528, port::giveEvent(g_event, g_pids[0]));
    serve(g_pids[client], type, lastErrorText);
  }
  for (uint32_t pid : g_pids) endSession(pid);
  checkNothingLeft();
  return 0;
}
