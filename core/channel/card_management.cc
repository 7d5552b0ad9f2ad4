// Request type 0. Opening and closing are where sharing happens: the first
// client to open a card opens it in the device library and registers its
// streams; later clients only join; the last to close it closes it.
#include "core/channel/card_management.h"

#include <cstring>

#include "core/channel/card_books.h"
#include "core/devicelib/devicelib.h"
#include "core/families/family_tables.h"
#include "core/families/interpreter.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"

namespace qiv {
namespace {

struct ModelStreams {
  uint32_t modelCode;
  uint8_t count;
  struct { uint8_t port; uint8_t kind; } streams[18];
};

// Streams registered at a card's first open, after its (0, 17) event stream.
const ModelStreams kModelStreams[] = {
  {0, 7, {{0, 1}, {0, 2}, {1, 2}, {0, 4}, {1, 4}, {0, 3}, {1, 3}}},
  {1, 4, {{0, 1}, {0, 2}, {0, 4}, {0, 3}}},
  {2, 1, {{0, 1}}},
  {3, 1, {{0, 2}}},
  {8, 8, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}}},
  {16, 8, {{0, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 4}, {0, 3}, {0, 6}, {0, 20}}},
  {17, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {19, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {20, 4, {{0, 1}, {0, 4}, {0, 3}, {0, 20}}},
  {18, 5, {{0, 1}, {0, 4}, {0, 3}, {0, 6}, {0, 20}}},
  {24, 10, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}, {0, 6}, {0, 20}}},
  {32, 15, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 5}, {0, 6}, {0, 20}}},
  {33, 11, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
            {0, 20}}},
  {36, 11, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
            {0, 20}}},
  {34, 3, {{0, 1}, {0, 2}, {0, 20}}},
  {35, 7, {{0, 1}, {1, 1}, {0, 4}, {1, 4}, {0, 3}, {1, 3}, {0, 20}}},
  {40, 13, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 20}}},
  {41, 13, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 20}}},
  {42, 18, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4},
            {4, 4}, {5, 4}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}},
  {43, 14, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 3}, {1, 3},
            {2, 3}, {3, 3}, {0, 6}, {0, 20}}},
};
constexpr uint32_t kPassThroughModel = 255;

const ModelStreams* modelStreams(uint32_t modelCode) {
  for (const ModelStreams& m : kModelStreams)
    if (m.modelCode == modelCode) return &m;
  return nullptr;
}

// First open of a card in the device library; the caller holds cardMutex.
int32_t openInDevice(const RequestBlock& b, uint16_t card) {
  device(ORD_CARD_PREPARE, card);  // its answer is not kept
  int32_t r = device(ORD_CARD_OPEN, card, addr(b.at(kOffPort)));
  if (r != RES_OK) return r;
  registerStream(card, 0, 17);
  uint32_t info[4] = {0, 0, 0, 0};
  device(ORD_CARD_INFO, card, addr(&info[0]), addr(&info[1]), addr(&info[2]), addr(&info[3]));
  uint32_t modelCode = info[3];
  setCardDirect(card, false);
  if (modelCode == kPassThroughModel) {
    setCardDirect(card, true);
  } else if (const ModelStreams* m = modelStreams(modelCode)) {
    // Each stream once: a second slot for one stream would split its
    // records between two threads. Registrations the stream table cannot
    // take are left out; the card opens with the streams that fit.
    for (int i = 0; i < m->count; ++i) registerStream(card, m->streams[i].port, m->streams[i].kind);
  }
  return RES_OK;
}

int32_t openCard(const RequestBlock& b, uint32_t clientPid) {
  uint16_t card = b.card();
  if (card >= kCardCount) return RES_NOT_OPEN;  // no such card can ever be open
  if (!port::lockMutex(cardMutex, kCardMutexWaitMs)) return RES_BUSY;
  int32_t r;
  if (cardOpenCount[card].load() != 0) {
    r = findCardRecord(clientPid, static_cast<int16_t>(card)) >= 0 ? RES_ALREADY_OPEN : RES_OK;
  } else if (!cardTableHasRoom()) {
    r = RES_BUSY;  // checked before the device opens the card: nothing half-made
  } else {
    r = openInDevice(b, card);
  }
  if (r == RES_OK) {
    if (addCardRecord(clientPid, card) < 0) {
      r = RES_BUSY;  // the card was open already and the table is full
    } else {
      cardOpenCount[card].fetch_add(1);
      subscribeCard(clientPid, card);
    }
  }
  port::unlockMutex(cardMutex);
  return r;
}

int32_t closeCard(const RequestBlock& b, uint32_t clientPid) {
  uint16_t card = b.card();
  if (card >= kCardCount) return RES_NOT_OPEN;
  if (findCardRecord(clientPid, static_cast<int16_t>(card)) < 0) return RES_NOT_OPEN;
  if (!port::lockMutex(cardMutex, kCardMutexWaitMs)) return RES_BUSY;
  int32_t r;
  if (cardOpenCount[card].load() == 0) {
    r = RES_NOT_OPEN;
  } else {
    uint16_t left = cardOpenCount[card].fetch_sub(1) - 1;
    if (left == 0) {
      r = device(ORD_CARD_CLOSE, card);
      dropCardStreams(card);
    } else {
      r = RES_OK;
    }
    closeCardRecord(clientPid, card);
    if (left == 0) releaseCardLeftovers(card);
  }
  port::unlockMutex(cardMutex);
  return r;
}

}  // namespace

int modelStreamRegistrations(uint32_t modelCode, uint16_t* ports, uint32_t* kinds, int max) {
  const ModelStreams* m = modelStreams(modelCode);
  if (m == nullptr) return 0;
  int n = 0;
  for (; n < m->count && n < max; ++n) {
    ports[n] = m->streams[n].port;
    kinds[n] = m->streams[n].kind;
  }
  return n;
}

void serveCardManagement(const RequestBlock& b, uint32_t clientPid, const char* lastErrorText) {
  const FamilyRow* row = cardManagementRow(b.subtype());
  if (row == nullptr) {
    b.setResult(RES_UNKNOWN_REQUEST);
    return;
  }
  switch (row->op) {
    case OpOpenCard:
      b.setResult(openCard(b, clientPid));
      return;
    case OpCloseCard:
      b.setResult(closeCard(b, clientPid));
      return;
    case OpLastErrorText: {  // `result` stays as the client wrote it
      size_t n = strnlen(lastErrorText, kErrorTextSize - 1);
      std::memcpy(b.at(kOffErrorText), lastErrorText, n);
      b.at(kOffErrorText)[n] = '\0';
      return;
    }
    case OpAnswerAt524:  // `result` stays as the client wrote it
      b.setU32(kOffArgs, static_cast<uint32_t>(callDeviceRow(*row, b, clientPid)));
      return;
    default:
      b.setResult(callDeviceRow(*row, b, clientPid));
      return;
  }
}

}  // namespace qiv
