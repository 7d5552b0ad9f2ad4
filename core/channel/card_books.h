// The card-open books: which client holds which card open, and how many
// clients hold each card. A card is open in the device library exactly while
// its count is above 0.
//
// Writers hold cardMutex. Readers that take no lock (close-card's first
// lookup, the control panel) use readCardRecord, which never returns a torn
// record: each record carries a sequence number that is odd while it changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/port.h"

namespace qiv {

constexpr int kCardOpenRecords = 256;
constexpr int kCardMutexWaitMs = 1000;

struct CardOpenRecord {
  std::atomic<uint32_t> seq;  // odd while a writer changes the record
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> clientPid;
  std::atomic<uint16_t> card;
};

// A consistent copy of one record.
struct CardOpenView {
  uint32_t magic;
  uint32_t clientPid;
  uint16_t card;
};

extern CardOpenRecord CardOpenTable[kCardOpenRecords];
extern std::atomic<uint16_t> cardOpenCount[16];
extern port::Handle cardMutex;

// Creates cardMutex (the table and counters are zero from process start).
bool cardBooksInit();
// Tests only: zeroes the table and the counters.
void cardBooksReset();

CardOpenView readCardRecord(int index);
// True when addCardRecord has a record to take.
bool cardTableHasRoom();
// -1 when the table is full (nothing written).
int addCardRecord(uint32_t clientPid, uint16_t card);
// card < 0: any card. Returns the record index or -1.
int findCardRecord(uint32_t clientPid, int16_t card);
void closeCardRecord(uint32_t clientPid, uint16_t card);
// Releases every card the client holds; waits for cardMutex as long as it takes.
void closeAllCards(uint32_t clientPid);

}  // namespace qiv
