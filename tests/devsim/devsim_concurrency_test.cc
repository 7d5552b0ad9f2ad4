// The simulated device library called from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "devsim/models.h"
#include "devsim/sim.h"
#include "tests/devsim/sim_library.h"

namespace qiv::devsim::test {
namespace {

// Each test loads its own SimLibrary and calls it from several threads, first for the last-error
// text, then for reads mixed with settings and queries, then for opens and closes. The last two
// tests count problems in atomics and check the totals after all threads are joined. In the first,
// two threads fail in different ways, so a text shared between them would show up as a wrong
// message.
TEST(DevsimThreads, EachThreadReadsItsOwnLastError) {
  SimLibrary lib;
  std::string err;
  ASSERT_TRUE(lib.load(nullptr, &err)) << err;
  ASSERT_EQ(lib.open(0), 1);
  std::barrier sync(2);
  std::string textA, textB;
  int32_t rA = 0, rB = 0;
  std::thread a([&] {
    uint8_t area[64];
    rA = lib.call(181, {9, SimLibrary::addr(area)});
    sync.arrive_and_wait();  // both have failed before either asks
    textA = lib.lastError();
  });
  std::thread b([&] {
    rB = lib.call(17, {0, 7});
    sync.arrive_and_wait();
    textB = lib.lastError();
  });
  a.join();
  b.join();
  EXPECT_EQ(rA, SIM_NO_CARD);
  EXPECT_EQ(rB, SIM_NO_PORT);
  EXPECT_EQ(textA, "card 9 does not exist (the simulated cards are: 0, 1, 2, 3)");
  EXPECT_EQ(textB, "card 0 (model 32) has no port 7 of kind 1 (it has 4)");
  EXPECT_EQ(lib.lastError(), "no error");  // this thread made no failing call
}

// Readers keep up with their streams while other threads change settings,
// ask for statistics and device information on the same card.
TEST(DevsimThreads, ReadersSettersAndQueriesAtOnce) {
  SimLibrary lib;
  std::string err;
  // At 10000 records a second a queue of 65536 lasts about 6.5 seconds, so a reader that is
  // briefly held up loses nothing and a gap in the sequence is a failure.
  ASSERT_TRUE(lib.load("rate 1 10000\nqueue 65536\ncard-event 1\n", &err)) << err;
  ASSERT_EQ(lib.open(0), 1);
  Event cardEvent;
  ASSERT_EQ(lib.call(264, {0, cardEvent.h}), 1);
  const KindInfo& k = *kindInfo(1);
  constexpr int kRecords = 400;
  // The other threads run until this reaches 4, so a reader has to raise it on every way out, the
  // failed start included.
  std::atomic<int> readersDone{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint16_t port = 0; port < 4; ++port) {
    threads.emplace_back([&, port] {
      Event ev;
      if (lib.call(k.registerOrd, {0, port, ev.h}) != 1 || lib.call(k.startOrd, {0, port}) != 1) {
        ++failures;
        ++readersDone;
        return;
      }
      std::vector<uint8_t> rec(k.recordSize);
      uint32_t next = 1;
      while (next <= kRecords) {
        if (!ev.wait()) {
          ++failures;
          break;
        }
        // One signal can stand for many records, so the reader drains the queue until the presence
        // field is 0 before it waits again. It may go past 400 on the way.
        for (;;) {
          if (lib.call(k.readOrd, {0, port, SimLibrary::addr(rec.data())}) != 1) ++failures;
          if (rd32(rec.data() + k.presenceOffset) == 0) break;
          if (rd32(rec.data() + kRecSeqAt) != next || rd16(rec.data() + kRecPortAt) != port) ++failures;
          ++next;
        }
      }
      lib.call(k.stopOrd, {0, port});
      ++readersDone;
    });
  }
  for (uint16_t port = 0; port < 2; ++port) {
    threads.emplace_back([&, port] {
      // Runs while a reader still works and for at least the values 1 to 49. Each of these two
      // threads has its own port, so the value read back must be the one just set.
      for (uint16_t i = 1; readersDone.load() < 4 || i < 50; ++i) {
        Block b;
        if (lib.call(144, {0, port, i}) != 1) ++failures;            // family 3: u16 528
        if (lib.call(140, {0, port, b.at(528)}) != 1 || b.u16(528) != i) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    while (readersDone.load() < 4) {
      Block b;
      if (lib.model(0) != 32) ++failures;
      if (lib.call(38, {0, 1, b.at(528)}) != 1) ++failures;
      if (lib.call(72, {0, 1, 2}) != 1) ++failures;  // a card setting: signals the card event
      if (cardEvent.wait(kLimitMs) == false) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lib.close(0), 1);
}

// Opens and closes from many threads: each card is open exactly when the
// device says so.
TEST(DevsimThreads, OpenAndCloseRaceCleanly) {
  SimLibrary lib;
  std::string err;
  ASSERT_TRUE(lib.load("rate all 5000\n", &err)) << err;
  std::atomic<int> opens[4] = {}, closes[4] = {}, failures{0};
  std::vector<std::thread> threads;
  // Six threads share four cards: threads 0 and 4 use card 0, threads 1 and 5 use card 1, and
  // threads 2 and 3 have a card to themselves.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      uint16_t card = static_cast<uint16_t>(t % 4);
      uint8_t area[64];
      Event ev;
      for (int i = 0; i < 200; ++i) {
        int32_t r = lib.call(181, {card, SimLibrary::addr(area)});
        if (r == 1) ++opens[card];
        else if (r != SIM_CARD_ALREADY_OPEN) ++failures;
        // Whatever the card's state, stream calls answer sensibly.
        r = lib.call(46, {card, 0, ev.h});
        if (r != 1 && r != SIM_CARD_NOT_OPEN && r != SIM_NO_PORT) ++failures;
        r = lib.call(17, {card, 0});
        if (r != 1 && r != SIM_CARD_NOT_OPEN && r != SIM_NO_PORT) ++failures;
        // This may close an open made by the other thread on the card, so opens and closes balance
        // for a card and not for a thread. The last successful open is still followed by its own
        // thread's attempt to close, which leaves the card closed.
        r = lib.call(161, {card});
        if (r == 1) ++closes[card];
        else if (r != SIM_CARD_NOT_OPEN) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(opens[c].load(), closes[c].load()) << c;  // every card ends closed
    EXPECT_GT(opens[c].load(), 0) << c;
    EXPECT_EQ(lib.close(static_cast<uint16_t>(c)), SIM_CARD_NOT_OPEN);
  }
}

}  // namespace
}  // namespace qiv::devsim::test
