/*
 * Keeps the table of which client process holds which card open, and a count of opens per card.
 * Writers run one at a time under cardMutex; readers take no lock and rely on each record's
 * sequence number to get a consistent copy. When a session ends, closeAllCards removes the
 * client's records one by one, ending the subscriptions on each card first, and closes the device
 * once a card's count reaches 0.
 */
#include "core/channel/card_books.h"

#include "core/devicelib/devicelib.h"
#include "core/streams/streams.h"

namespace qiv {

CardOpenRecord CardOpenTable[kCardOpenRecords];
std::atomic<uint16_t> cardOpenCount[16];
port::Handle cardMutex = port::kNullHandle;

namespace {

// Writes one record whole; the caller holds cardMutex.
void writeRecord(int i, uint32_t magic, uint32_t pid, uint16_t card) {
  CardOpenRecord& r = CardOpenTable[i];
  r.seq.fetch_add(1, std::memory_order_relaxed);  // now odd
  std::atomic_thread_fence(std::memory_order_release);
  r.magic.store(magic, std::memory_order_relaxed);
  r.clientPid.store(pid, std::memory_order_relaxed);
  r.card.store(card, std::memory_order_relaxed);
  r.seq.fetch_add(1, std::memory_order_release);  // even again
}

uint32_t magicAt(int i) { return CardOpenTable[i].magic.load(std::memory_order_acquire); }

}  // namespace

bool cardBooksInit() {
  if (cardMutex == port::kNullHandle) cardMutex = port::createMutex();
  return cardMutex != port::kNullHandle;
}

void cardBooksReset() {
  for (int i = 0; i < kCardOpenRecords; ++i) writeRecord(i, SLOT_FREE, 0, 0);
  for (auto& c : cardOpenCount) c.store(0);
}

// Copies a record without the lock, retrying while seq is odd or has moved: if it reads 4 before
// the copy and 5 or 6 after, a writer came between and the fields may be mixed.
CardOpenView readCardRecord(int index) {
  const CardOpenRecord& r = CardOpenTable[index];
  for (;;) {
    uint32_t s1 = r.seq.load(std::memory_order_acquire);
    CardOpenView v{r.magic.load(std::memory_order_relaxed), r.clientPid.load(std::memory_order_relaxed),
                   r.card.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((s1 & 1) == 0 && r.seq.load(std::memory_order_relaxed) == s1) return v;
  }
}

bool cardTableHasRoom() {
  for (int i = 0; i < kCardOpenRecords; ++i) {
    uint32_t m = magicAt(i);
    if (m == SLOT_FREE || m == SLOT_HOLE) return true;
  }
  return false;
}

int addCardRecord(uint32_t clientPid, uint16_t card) {
  for (int i = 0; i < kCardOpenRecords; ++i) {
    uint32_t m = magicAt(i);
    if (m == SLOT_FREE || m == SLOT_HOLE) {
      writeRecord(i, SLOT_USED, clientPid, card);
      return i;
    }
  }
  return -1;
}

int findCardRecord(uint32_t clientPid, int16_t card) {
  for (int i = 0; i < kCardOpenRecords; ++i) {
    CardOpenView v = readCardRecord(i);
    // No used record lies beyond the first SLOT_FREE, so the search can end here; a SLOT_HOLE must
    // be stepped over.
    if (v.magic == SLOT_FREE) break;
    if (v.magic != SLOT_USED) continue;  // holes carry clientPid 0 anyway
    if (v.clientPid == clientPid && (card < 0 || v.card == static_cast<uint16_t>(card))) return i;
  }
  return -1;
}

void closeCardRecord(uint32_t clientPid, uint16_t card) {
  int i = findCardRecord(clientPid, static_cast<int16_t>(card));
  if (i < 0) return;
  unsubscribeCard(clientPid, card);
  // With records 0 to 2 used, closing 1 leaves a hole, since a free slot there would hide 2 from
  // findCardRecord. Closing 2 makes it free.
  bool last = i == kCardOpenRecords - 1 || magicAt(i + 1) == SLOT_FREE;
  writeRecord(i, last ? SLOT_FREE : SLOT_HOLE, 0, 0);
}

void closeAllCards(uint32_t clientPid) {
  // The end of a session has nobody to report a failure to: wait as long as
  // it takes, so a release is never skipped.
  port::lockMutex(cardMutex, port::kInfinite);
  for (;;) {
    int i = findCardRecord(clientPid, -1);
    if (i < 0) break;
    uint16_t card = readCardRecord(i).card;
    closeCardRecord(clientPid, card);
    if (card >= 16) continue;  // never recorded by open-card; nothing to count
    // Stays at 0 instead of wrapping to 65535.
    uint16_t left = cardOpenCount[card].load() > 0 ? cardOpenCount[card].load() - 1 : 0;
    cardOpenCount[card].store(left);
    if (left == 0) {
      device(ORD_CARD_CLOSE, card);
      dropCardStreams(card);
      releaseCardLeftovers(card);
    }
  }
  port::unlockMutex(cardMutex);
}

}  // namespace qiv
