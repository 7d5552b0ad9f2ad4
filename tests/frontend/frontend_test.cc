// The front-ends' shared decisions: start-up order and failures, counting,
// rows, notifications, tray tip, texts, pop-up colours, sizes and fading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel/card_books.h"
#include "frontend/notify.h"
#include "frontend/panel.h"
#include "frontend/texts.h"
#include "port/port.h"

namespace qiv::frontend {
namespace {

// ---- Start-up -------------------------------------------------------------

// Scripted services: each step fails when asked to; every call is logged.
struct ScriptedStartup : StartupServices {
  std::string failAt;        // "texts", "language", "broker", "mutex", "status"
  uint32_t otherServer = 0;  // a running server's pid; 0: none
  bool otherTakesName = false;
  std::vector<std::string> calls;
  std::vector<port::Handle> closed;
  port::Handle mutex = static_cast<port::Handle>(42);

  bool loadTexts() override { return step("texts"); }
  bool openLanguage() override { return step("language"); }
  std::string msgText(int n) override { return "m" + std::to_string(n); }
  bool otherServerRunning(uint32_t* pid) override {
    calls.push_back("other?");
    *pid = otherServer;
    return otherServer != 0 || (otherTakesName && calls.size() > 5);
  }
  bool startBroker(std::string* why) override {
    if (!step("broker")) *why = "no device library";
    return failAt != "broker";
  }
  port::Handle createRunningMutex(bool* alreadyHeld) override {
    *alreadyHeld = otherTakesName;
    return step("mutex") ? mutex : port::kNullHandle;
  }
  bool startStatusPublisher() override { return step("status"); }
  void closeHandle(port::Handle h) override { closed.push_back(h); }
  bool step(const char* name) {
    calls.push_back(name);
    return failAt != name;
  }
};

TEST(Startup, RunsItsChecksInOrderAndKeepsTheMutex) {
  ScriptedStartup s;
  StartupResult r = runStartup(s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"texts", "language", "other?", "broker", "mutex", "status"}));
  EXPECT_TRUE(r.brokerStarted);
  EXPECT_EQ(r.runningMutex, s.mutex);
  EXPECT_TRUE(s.closed.empty());
}

TEST(Startup, EachFailureStopsThereWithItsMessage) {
  struct Case {
    const char* failAt;
    std::string text;
    std::string caption;
    size_t calls;
    bool broker;
  };
  const Case cases[] = {
      {"texts", kTextsLibraryError, kStartupErrorCaption, 1, false},
      {"language", kLanguageFileError, kStartupErrorCaption, 2, false},
      {"broker", "m0\n\nno device library", "m1", 4, false},
      {"mutex", "m7", "m1", 5, true},
      {"status", "m7", "m1", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    ScriptedStartup s;
    s.failAt = c.failAt;
    StartupResult r = runStartup(s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.caption, c.caption);
    EXPECT_EQ(s.calls.size(), c.calls);
    EXPECT_EQ(r.brokerStarted, c.broker);
    // Only a mutex that was made comes back, for the caller to hold.
    EXPECT_EQ(r.runningMutex, std::string(c.failAt) == "status" ? s.mutex : port::kNullHandle);
    EXPECT_TRUE(s.closed.empty());
  }
}

TEST(Startup, RefusesWhileAnotherServerRuns) {
  ScriptedStartup s;
  s.otherServer = 1234;
  StartupResult r = runStartup(s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "m7\n\nAnother QIVServer is running (process 1234).");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"texts", "language", "other?"}));  // no broker

  // One that took the name between the check and the mutex: the handle to
  // its mutex is closed and the start-up fails the same way.
  ScriptedStartup late;
  late.otherTakesName = true;
  r = runStartup(late);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "m7\n\nAnother QIVServer is running.");
  EXPECT_EQ(late.closed, std::vector<port::Handle>{late.mutex});
}

// ---- Counting and rows -------------------------------------------------------

TEST(CardTally, CountsClientsAndDistinctCards) {
  struct Case {
    std::vector<uint16_t> cards;
    uint16_t clients;
    uint16_t distinct;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{0, 1}, 2, 2},        // one client holding two cards, or two clients
      {{0, 0}, 2, 1},
      {{31, 32, 32, 65535}, 4, 3},  // beyond the 32 tallies: each value once
  };
  for (const Case& c : cases) {
    CardTally t;
    for (uint16_t card : c.cards) t.add(card);
    EXPECT_EQ(t.clientCount(), c.clients);
    EXPECT_EQ(t.cardCount(), c.distinct);
  }
  // A tally saturates instead of wrapping back to "not seen".
  CardTally t;
  for (int i = 0; i < 256; ++i) t.add(3);
  EXPECT_FALSE(t.add(3));
  EXPECT_EQ(t.cardCount(), 1);
  EXPECT_EQ(t.clientCount(), 257);
}

TEST(CardTable, LiveRecordsSkipHolesUpToTheEnd) {
  cardBooksReset();
  addCardRecord(100, 0);
  addCardRecord(200, 1);
  addCardRecord(300, 2);
  EXPECT_FALSE(sessionMayEnd());
  closeCardRecord(200, 1);  // a hole in the middle
  std::vector<uint32_t> pids;
  forEachLiveCardRecord([&pids](const CardOpenView& r) { pids.push_back(r.clientPid); });
  EXPECT_EQ(pids, (std::vector<uint32_t>{100, 300}));
  closeCardRecord(100, 0);
  closeCardRecord(300, 2);
  EXPECT_TRUE(sessionMayEnd());
  cardBooksReset();
}

TEST(Rows, PlaceholdersFollowWhatCouldBeRead) {
  struct Case {
    RowFacts facts;
    RowTexts row;
  };
  const Case cases[] = {
      {{3, false, false, "", false, ""}, {"???", "???", "???"}},
      {{3, true, false, "", false, ""}, {"???", "???", "3"}},
      {{3, true, true, "C:\\apps\\holder.exe", false, ""}, {"? ? ?", "holder.exe", "3"}},
      {{15, true, true, "/usr/bin/monitor", true, "Card monitor"}, {"Card monitor", "monitor", "15"}},
  };
  for (const Case& c : cases) {
    RowTexts r = rowTexts(c.facts);
    EXPECT_EQ(r.title, c.row.title);
    EXPECT_EQ(r.program, c.row.program);
    EXPECT_EQ(r.card, c.row.card);
  }
  EXPECT_EQ(programFileName("D:prog.exe"), "prog.exe");
  EXPECT_EQ(programFileName("plain"), "plain");
  EXPECT_EQ(programFileName("C:\\dir\\"), "");
}

TEST(Rows, CounterChangesRaiseAtMostOneNotificationEach) {
  struct Case {
    int32_t prevClients;
    uint16_t clients;
    int32_t prevCards;
    uint16_t cards;
    std::vector<int> msgs;
  };
  const Case cases[] = {
      {0, 0, 0, 0, {}},
      {0, 1, 0, 1, {kMsgClientsRose, kMsgCardsRose}},
      {1, 2, 1, 1, {kMsgClientsRose}},  // joined a card already in use
      {2, 1, 1, 1, {kMsgClientsFell}},
      {1, 0, 1, 0, {kMsgClientsFell, kMsgCardsFell}},
      {1, 1, 1, 1, {}},                 // one left as another came
  };
  for (const Case& c : cases) {
    int msgs[2];
    int n = counterNotifications(c.prevClients, c.clients, c.prevCards, c.cards, msgs);
    EXPECT_EQ(std::vector<int>(msgs, msgs + n), c.msgs);
  }
  EXPECT_TRUE(stopEnabled(0, 0));
  EXPECT_FALSE(stopEnabled(1, 1));
  EXPECT_FALSE(stopGoesAhead(true, true));
  EXPECT_FALSE(stopGoesAhead(false, false));  // a card opened while the question stood
  EXPECT_TRUE(stopGoesAhead(false, true));
}

// One pop-up for a burst of sessions that resumed: the count each refresh
// reads from the server, and what the refreshes announce.
TEST(Rows, ResumedSessionsAreToldOncePerBurst) {
  struct Case {
    const char* what;
    std::vector<uint32_t> counts;     // the server's count at each refresh
    std::vector<uint32_t> announced;  // what each refresh announces
  } cases[] = {
      {"none", {0, 0, 0}, {0, 0, 0}},
      {"a burst over two refreshes, told once it settled", {0, 5, 8, 8, 8}, {0, 0, 0, 8, 0}},
      {"a second burst later", {3, 3, 3, 4, 4}, {0, 3, 0, 0, 1}},
      {"a steady trickle is told all the same", {1, 2, 3, 4, 5, 5}, {0, 0, 0, 4, 0, 1}},
      {"a server started anew counts from 0", {2, 2, 0, 1, 1}, {0, 2, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResumeNotice notice;
    std::vector<uint32_t> got;
    for (uint32_t n : c.counts) got.push_back(notice.update(n));
    EXPECT_EQ(got, c.announced);
  }
  EXPECT_EQ(resumeNoticeText(8, "program(s) resumed."), "8 program(s) resumed.");
  EXPECT_EQ(resumeNoticeText(1, ""), std::string("1 ") + kResumedFallback);  // a file without message 32
}

// ---- Texts fitted to their places ------------------------------------------

TEST(TrayTip, KeepsTheCountLineAndFitsTheCaption) {
  EXPECT_EQ(fitTrayTip(u"QIVServer", u"2 applications", u"\r\n"), u"QIVServer\r\n2 applications");
  const std::u16string longCaption(200, u'c');
  std::u16string tip = fitTrayTip(longCaption, u"0 x", u"\r\n");
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.substr(tip.size() - 5), u"\r\n0 x");
  EXPECT_EQ(tip[tip.size() - 6], u'\u2026');
  // A count line too long by itself is cut and stands alone.
  tip = fitTrayTip(u"cap", std::u16string(300, u'n'), u"\r\n");
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.find(u"cap"), std::u16string::npos);
  // A cut never splits a surrogate pair.
  std::u16string pairs;
  for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";
  std::u16string cut = fitText(pairs, 10);
  EXPECT_EQ(cut.size(), 9u);  // 4 pairs and the ellipsis: a fifth pair would not fit
  EXPECT_EQ(cut.substr(0, 9), pairs.substr(0, 8) + u'\u2026');
  EXPECT_EQ(trayCountLine(0, "clients"), "0 clients");
  EXPECT_EQ(trayCountLine(40000, "c"), "-25536 c");  // "%hd" of the count
}

TEST(Utf, RoundTripsAndReplacesMalformedInput) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(toUtf16(text), u"caf\u00e9 \u20ac \U0001F600");
  EXPECT_EQ(toUtf8(toUtf16(text)), text);
  EXPECT_EQ(toUtf16("a\xC3"), u"a\uFFFD");          // cut short
  EXPECT_EQ(toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(toUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(toUtf8(u"\xD800x"), "\xEF\xBF\xBDx");   // a lone surrogate
}

TEST(Texts, BindsTheLibraryAndServesItsTexts) {
  ASSERT_FALSE(loadTexts("no-such-library-here"));
  EXPECT_FALSE(textsLoaded());
  EXPECT_EQ(msgText(21), "");
  EXPECT_FALSE(openLanguage());
  char dir[1024];
  port::executableDir(dir, sizeof dir);
  ASSERT_TRUE(loadTexts((std::string(dir) + QIV_TALVO_PATH).c_str()));
  ASSERT_TRUE(openLanguage());
  EXPECT_EQ(msgText(21), "QIVServer");
  const std::string framed = framedMsgText(12);
  EXPECT_EQ(framed, " " + msgText(12) + " ");
  closeTexts();
  EXPECT_FALSE(textsLoaded());
  EXPECT_EQ(msgText(21), "");
}

TEST(Texts, CutsUtf8AtCharacterBoundaries) {
  EXPECT_EQ(cutUtf8("abc", 5), "abc");
  EXPECT_EQ(cutUtf8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
}

// ---- Pop-ups ---------------------------------------------------------------------

TEST(NotifyColours, FollowTheColourRules) {
  EXPECT_EQ(topColourOf({0, 0, 0}), (Rgb{85, 85, 85}));
  EXPECT_EQ(bottomColourOf({0, 0, 0}), (Rgb{0, 0, 0}));
  EXPECT_EQ(topColourOf({255, 255, 255}), (Rgb{255, 255, 255}));
  EXPECT_EQ(bottomColourOf({255, 255, 255}), (Rgb{179, 179, 179}));
  EXPECT_EQ(blendColour({0, 100, 200}, {200, 100, 0}, 128), (Rgb{100, 100, 100}));
  EXPECT_EQ(blendColour({0, 0, 0}, {1, 1, 1}, 1), (Rgb{0, 0, 0}));  // rounds down
  EXPECT_EQ(textColourOn({128, 128, 128}), (Rgb{255, 255, 255}));  // 384
  EXPECT_EQ(textColourOn({128, 128, 129}), (Rgb{0, 0, 0}));
  // The top band of a black pop-up: 85 down to 0 over 30 lines.
  EXPECT_EQ(gradientColour({85, 85, 85}, {0, 0, 0}, 30, 0), (Rgb{85, 85, 85}));
  EXPECT_EQ(gradientColour({85, 85, 85}, {0, 0, 0}, 30, 1), (Rgb{82, 82, 82}));
  EXPECT_EQ(gradientColour({85, 85, 85}, {0, 0, 0}, 30, 30), (Rgb{0, 0, 0}));
  const std::pair<int32_t, int> kinds[] = {{1, 1}, {2, 0}, {4, 2}, {8, 4}, {16, 5},
                                           {32, 0}, {64, 6}, {128, 7}, {256, 8}, {3, 0}, {-1, 0}};
  for (auto [kind, index] : kinds) EXPECT_EQ(imageIndexOfKind(kind), index) << kind;
}

TEST(NotifyLayout, SizesTextBlocksAndStacksOldestLowest) {
  auto width = [](const std::u16string& t) {
    return textBlockWidth(t, [](size_t, size_t len) { return int(len) * 7; });
  };
  EXPECT_EQ(width(u"abc"), 21);
  EXPECT_EQ(width(u"ab\nabcd\n"), 28);  // the widest line, the empty last one included
  EXPECT_EQ(textBlockHeight(std::u16string(), 13), 0);
  EXPECT_EQ(textBlockHeight(std::u16string(u"a\nb\nc"), 13), 39);

  const Place p = firstPlace(0, 0, 1024, 768, 200, 60);
  EXPECT_EQ(p.left, 1024 - 200 - 10);
  EXPECT_EQ(p.top, 768 - 60 - 40);
  const int heights[] = {60, 75};
  int tops[2];
  stackTops(768, heights, 2, tops);
  EXPECT_EQ(tops[0], 768 - 40 - 60);
  EXPECT_EQ(tops[1], tops[0] - 10 - 75);
  stackTops(768, heights + 1, 1, tops);  // the first one gone: the second moves down
  EXPECT_EQ(tops[0], 768 - 40 - 75);
}

TEST(NotifyFade, TwentyStepsThenACloseFrom200) {
  EXPECT_TRUE(closeGoesAhead(false, 200));
  EXPECT_TRUE(closeGoesAhead(true, 5));
  EXPECT_FALSE(closeGoesAhead(true, 10));
  int alpha = 200, ticks = 0;
  for (;;) {
    ++ticks;
    FadeTick t = fadeTick(alpha);
    if (t.close) break;
    alpha = t.alpha;
    ASSERT_LT(ticks, 100);
  }
  EXPECT_EQ(ticks, 21);
  EXPECT_EQ(alpha, 0);
}

TEST(Panel, CentresRoundingTowardZero) {
  const Point p = centredOrigin(0, 0, 1024, 768, 481, 351);
  EXPECT_EQ(p.x, 271);
  EXPECT_EQ(p.y, 208);
  const Point q = centredOrigin(-100, 10, 50, 50, 61, 61);  // larger than the reference
  EXPECT_EQ(q.x, -105);
  EXPECT_EQ(q.y, 5);
}

}  // namespace
}  // namespace qiv::frontend
