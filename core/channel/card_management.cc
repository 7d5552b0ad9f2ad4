// Request type 0. Opening and closing are where sharing happens: the first
// client to open a card opens it in the device library and registers its
// streams; later clients only join; the last to close it closes it.
#include "core/channel/card_management.h"

#include <cstring>

#include "core/channel/card_books.h"
#include "core/channel/card_models.h"
#include "core/devicelib/devicelib.h"
#include "core/families/family_tables.h"
#include "core/families/interpreter.h"
#include "core/streams/stream_tables.h"
#include "core/streams/streams.h"

namespace qiv {
namespace {

// First open of a card in the device library; the caller holds cardMutex.
int32_t openInDevice(const RequestBlock& b, uint16_t card) {
  device(ORD_CARD_PREPARE, card);  // its answer is not kept
  int32_t r = device(ORD_CARD_OPEN, card, addr(b.at(kOffPort)));
  if (r != RES_OK) return r;
  registerStream(card, 0, kCardEventKind);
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
