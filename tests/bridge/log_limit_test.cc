// Repeated log lines (bridge/log_limit.h): a stranger's failed handshakes,
// two a second, make one line per window, and the next one says how many
// were left out; other lines are never held back by them.
#include "bridge/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::bridge {
namespace {

const char* kFailed = "Begin handshake reply failed: Certificate not valid; subject: /CN=mallory (code: 200)";

TEST(RepeatLimiter, WordsWithDigitsAreOneKind) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"handshake with 0a1b2c3d:4e5f:1c1 failed", "handshake with 99ffee00:1234:1c1 failed", true},
      {"write to udp/10.0.0.2:7410 failed with retcode -1", "write to udp/10.0.0.9:7411 failed with retcode -1", true},
      {"handshake failed", "lease expired", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RepeatLimiter::kindOf(c.a) == RepeatLimiter::kindOf(c.b), c.same) << c.a << " / " << c.b;
}

TEST(RepeatLimiter, OneLinePerWindowAndTheCountOfTheRest) {
  RepeatLimiter lim(10000);
  int shown = 0;
  uint64_t now = 1000;
  // 30 s of a stranger's failures, two a second, and one other line.
  for (int i = 0; i < 60; ++i, now += 500) {
    std::vector<std::string> out = lim.admit(kFailed, now);
    shown += static_cast<int>(out.size());
    if (i == 20) {
      EXPECT_EQ(out.size(), 2u) << "the line after a window tells what was left out, then itself";
      EXPECT_NE(out[0].find("(19 more like this left out"), std::string::npos) << out[0];
      EXPECT_EQ(out[1], kFailed);
    }
    if (i == 7) {
      EXPECT_EQ(lim.admit("lease of a reader expired", now).size(), 1u) << "another kind goes out at once";
    }
  }
  EXPECT_EQ(shown, 3 + 2) << "lines at 0, 10 and 20 s, two of them with a count";
  std::vector<std::string> rest = lim.flush();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].find("(19 more like this left out"), std::string::npos) << rest[0];
  EXPECT_TRUE(lim.flush().empty()) << "counted once";
}

TEST(RepeatLimiter, TheTableOfKindsStaysBounded) {
  RepeatLimiter lim(10000);
  lim.admit("first kind", 0);
  lim.admit("first kind", 1);  // left out, counted
  std::vector<std::string> told;
  for (size_t i = 0; i < RepeatLimiter::kMaxKinds; ++i) {
    std::vector<std::string> out = lim.admit("kind word" + std::string(i + 1, 'x'), 10 + i);
    told.insert(told.end(), out.begin(), out.end());
  }
  bool pushedOut = false;
  for (const std::string& t : told) pushedOut |= t.find("(1 more like this left out: first kind)") != std::string::npos;
  EXPECT_TRUE(pushedOut) << "the kind pushed out of the full table tells what was left out of it";
}

}  // namespace
}  // namespace qiv::bridge
