// The configuration file of the simulated device library.
#include <gtest/gtest.h>

#include <string>

#include "devsim/config.h"
#include "devsim/sim.h"

namespace qiv::devsim {
namespace {

// What one parse left behind. After a failed parse only ok and err are looked at here; c may then
// be partly filled.
struct Parsed {
  bool ok;
  Config c;
  std::string err;
};

// Runs the parser over a configuration given as text. The defaults go in first because the parser
// is handed an existing Config, and the tests also check settings that their text never names.
Parsed parse(const char* text) {
  Parsed p;
  setDefaults(&p.c);
  // Starts empty so that p.err is a valid string even when the parser writes no message.
  char err[512] = "";
  p.ok = parseConfig(text, &p.c, err, sizeof err);
  p.err = err;
  return p;
}

TEST(DevsimConfig, DefaultsAreFourCards) {
  Parsed p = parse("");
  ASSERT_TRUE(p.ok);
  const uint32_t models[] = {32, 16, 8, 255};
  for (int c = 0; c < kCards; ++c) {
    // The loop runs over every card slot, but models has four entries, hence the guard before it
    // is indexed.
    EXPECT_EQ(p.c.cards[c].present, c < 4) << c;
    if (c < 4) {
      EXPECT_EQ(p.c.cards[c].model, models[c]);
    }
  }
  EXPECT_EQ(p.c.rate[1], 1000u);
  EXPECT_FALSE(p.c.drain[1]);
  EXPECT_EQ(p.c.queueCapacity, 1024u);
  EXPECT_EQ(p.c.cardEventMs, 1000u);
}

TEST(DevsimConfig, CardLinesReplaceTheDefaultCards) {
  // One card line is enough to drop all four default cards: 1, 2 and 3 must be gone, and card 0 is
  // present only because it is listed again. 0x20 is 32.
  Parsed p = parse("# two cards\ncard 5 42   # a six-port card\n\ncard 0 0x20\n");
  ASSERT_TRUE(p.ok) << p.err;
  for (int c = 0; c < kCards; ++c) EXPECT_EQ(p.c.cards[c].present, c == 0 || c == 5) << c;
  EXPECT_EQ(p.c.cards[5].model, 42u);
  EXPECT_EQ(p.c.cards[0].model, 32u);
}

TEST(DevsimConfig, NumbersAreDecimalOrHexadecimal) {
  // A leading zero does not mean octal: 010 is card 10, not 8, and 09 is valid. The sign goes
  // before the prefix, so -0x69 is -(6 * 16 + 9) = -105.
  Parsed p = parse("card 010 32\ncard 09 0X10\nfail-open 10 -0x69\n");
  ASSERT_TRUE(p.ok) << p.err;
  for (int c = 0; c < kCards; ++c) EXPECT_EQ(p.c.cards[c].present, c == 9 || c == 10) << c;
  EXPECT_EQ(p.c.cards[9].model, 16u);
  EXPECT_EQ(p.c.cards[10].failOpenCode, -105);
}

TEST(DevsimConfig, SettingsTakeEffect) {
  // No card line here, so the default cards stay and can be named. A later rate line overrides
  // "rate all" for its own kind: kind 21 goes from 200 to 0 while kind 1 keeps 200.
  Parsed p = parse(
      "rate all 200\nrate 4 drain\nrate 21 0\nqueue 8\ncard-event 0\nports 1 18 2\n"
      "fail-open 2 -7\nrefuse-register 0 * 4\nrefuse-register 1 3 * 77\nfail-call 38\nslow 24 150\n");
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.c.rate[1], 200u);
  EXPECT_TRUE(p.c.drain[4]);
  EXPECT_FALSE(p.c.drain[1]);
  EXPECT_EQ(p.c.rate[21], 0u);
  EXPECT_EQ(p.c.queueCapacity, 8u);
  EXPECT_EQ(p.c.cardEventMs, 0u);
  EXPECT_EQ(p.c.cards[1].ports[18], 2);
  EXPECT_EQ(p.c.cards[1].ports[1], -1);  // as the model has them
  EXPECT_EQ(p.c.cards[2].failOpenCode, -7);
  // Fatal on mismatch, since the entries are indexed next. A * is stored as -1, and a refusal
  // without a code gets SIM_INJECTED.
  ASSERT_EQ(p.c.refusalCount, 2);
  EXPECT_EQ(p.c.refusals[0].card, 0);
  EXPECT_EQ(p.c.refusals[0].port, -1);
  EXPECT_EQ(p.c.refusals[0].kind, 4);
  EXPECT_EQ(p.c.refusals[0].code, SIM_INJECTED);
  EXPECT_EQ(p.c.refusals[1].port, 3);
  EXPECT_EQ(p.c.refusals[1].kind, -1);
  EXPECT_EQ(p.c.refusals[1].code, 77);
  EXPECT_EQ(p.c.failCode[38], SIM_INJECTED);
  EXPECT_EQ(p.c.slowMs[24], 150u);
}

TEST(DevsimConfig, ErrorsNameTheLineAndTheProblem) {
  struct Case {
    const char* text;
    // Needs only to occur somewhere in the message, so some cases pin the line number and others
    // just the reason.
    const char* error;
  } cases[] = {
      {"card 0 32\ncrad 1 2\n", "line 2: unknown setting 'crad'"},
      {"card 16 1", "line 1: the card index must be a number from 0 to 15, not '16'"},
      {"card 1 2\ncard 1 3", "line 2: card 1 is configured twice"},
      {"card 1", "line 1: expected: card <index> <model code>"},
      {"card -1 3", "not '-1'"},
      {"rate 9 10", "'9' is not a stream kind"},
      {"rate 17 10", "kind 17 has no records"},
      {"rate 1 fast", "the rate must be a number"},
      {"rate 1 1000001", "the rate must be a number from 0 to 1000000"},
      {"queue 0", "at least one record"},
      {"queue 65537", "the queue size"},
      {"fail-open 5", "line 1: card 5 is not configured"},
      {"card 5 32\nports 4 1 2\n", "line 2: card 4 is not configured"},
      {"fail-open 0 1", "the result code 1 means success"},
      {"fail-open 0 x", "'x' is not a result code"},
      {"fail-call 173", "ordinal 173 reports errors"},
      {"fail-call 13", "'13' is not an ordinal"},
      {"slow 24 60001", "the delay"},
      {"ports 0 17 2", "kind 17 has the one card-level port 0"},
      {"ports 0 1 65", "the port count"},
      {"refuse-register 0 64 1", "the port must be"},
      {"card 0 1 2 3 4 5 6 7 8", "too many words"},
      {"queue 99999999999999999999999", "the queue size"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    EXPECT_FALSE(p.ok) << c.text;
    EXPECT_NE(p.err.find(c.error), std::string::npos) << c.text << " -> " << p.err;
  }
}

TEST(DevsimConfig, OverlongLineIsRefusedNotCut) {
  // 9 + 1300 = 1309 characters, past the limit. The excess is all comment, so the line is refused
  // for its length although its setting is valid.
  std::string text = "queue 8 #" + std::string(1300, 'x') + "\n";  // lines hold a replay's file name: 1223 characters
  Parsed p = parse(text.c_str());
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.err.find("line 1: the line is longer"), std::string::npos) << p.err;
}

}  // namespace
}  // namespace qiv::devsim
