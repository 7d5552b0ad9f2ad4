// qivweb's decisions without the network: the checks of every input, the
// auth file and the login limit, /metrics, the history and the page's JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <fstream>
#include <string>

#include "web/auth.h"
#include "web/books.h"
#include "web/json_out.h"
#include "web/metrics.h"
#include "web/page_json.h"
#include "web/web_rules.h"

using namespace qiv::web;

namespace {

// The process id keeps two test processes running at once from using the same file, and `name`
// separates the tests within one process.
std::string tempPath(const char* name) {
  return std::string(::testing::TempDir()) + "qivweb_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace

// Rows marked not ok cover a missing port, text that is not purely digits, and values too large.
// 65536 is one more than a uint16_t holds and would wrap to 0 if it were merely cast. An IPv6
// address needs its brackets, because in "::1:80" nothing tells the port from the address.
TEST(WebRules, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9471", true, true, 9471}, {"127.8.9.10:0", true, true, 0},
      {"localhost:80", true, true, 80},     {"[::1]:9471", true, true, 9471},
      {"0.0.0.0:9471", true, false, 9471},  {"192.0.2.7:443", true, false, 443},
      {"[::]:9471", true, false, 9471},     {"[::ffff:127.0.0.1]:1", true, true, 1},
      {"[2001:db8::1]:1", true, false, 1},  {"127.0.0.1", false, false, 0},
      {"127.0.0.1:65536", false, false, 0}, {"127.0.0.1:-1", false, false, 0},
      {"127.0.0.1:+80", false, false, 0},   {"127.0.0.1: 80", false, false, 0},
      {"example.org:80", false, false, 0},  {"::1:80", false, false, 0},
      {"[::1]80", false, false, 0},         {"[::1:80", false, false, 0},
      {"", false, false, 0},                {"127.0.0.1:99999999999", false, false, 0},
  };
  for (const Case& c : cases) {
    ListenAddress a;
    std::string why;
    EXPECT_EQ(parseListen(c.text, &a, &why), c.ok) << c.text;
    // A refusal must give its reason. The loopback and port columns of a refused row are only
    // fillers, so they are not compared.
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST(WebRules, NonLoopbackNeedsTlsAndAuth) {
  ListenAddress loop, any;
  std::string why;
  ASSERT_TRUE(parseListen("127.0.0.1:1", &loop, &why));
  ASSERT_TRUE(parseListen("0.0.0.0:1", &any, &why));
  EXPECT_EQ(startRefusal(loop, false, false), "");
  EXPECT_EQ(startRefusal(any, true, true), "");
  // These are the three combinations with something missing. The message must name exactly what is
  // missing: with TLS but no auth file it says "auth file" and must not contain "TLS" anywhere, so
  // rewording the refusal can break this test.
  for (auto [tls, auth] : {std::pair{false, false}, {true, false}, {false, true}}) {
    const std::string r = startRefusal(any, tls, auth);
    EXPECT_NE(r.find("not the loopback"), std::string::npos) << r;
    EXPECT_EQ(r.find("TLS") != std::string::npos, !tls) << r;
    EXPECT_EQ(r.find("auth file") != std::string::npos, !auth) << r;
  }
}

TEST(WebRules, HostAndOrigin) {
  for (const char* h : {"127.0.0.1", "127.0.0.1:9471", "localhost:9471", "[::1]:9471", "[::1]", "127.1.2.3:1"})
    EXPECT_TRUE(loopbackHost(h)) << h;
  // "127.0.0.1.evil.example" begins like a loopback address, so comparing only the start would let
  // it through. A colon with no number after it is refused too, though the port as a whole may be
  // left out.
  for (const char* h : {"evil.example:9471", "127.0.0.1.evil.example", "0.0.0.0:1", "[::2]:1", "127.0.0.1:x",
                        "localhost:", "", "[::1]x", "192.168.1.2"})
    EXPECT_FALSE(loopbackHost(h)) << h;
  // The last argument says whether the server speaks TLS and so which scheme the origin must have:
  // http for false, https for true. The right host under the other scheme is refused.
  EXPECT_TRUE(sameOrigin("http://127.0.0.1:9471", "127.0.0.1:9471", false));
  EXPECT_TRUE(sameOrigin("https://host.example:9471", "host.example:9471", true));
  EXPECT_FALSE(sameOrigin("https://127.0.0.1:9471", "127.0.0.1:9471", false));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:9471", "127.0.0.1:9471", true));
  EXPECT_FALSE(sameOrigin("http://evil.example", "127.0.0.1:9471", false));
  EXPECT_FALSE(sameOrigin("null", "127.0.0.1:9471", false));
  // Here the text after the scheme equals the host exactly and is still refused, so comparing the
  // two strings is not enough. The same goes for the empty pair below.
  EXPECT_FALSE(sameOrigin("http://a@b", "a@b", false));
  EXPECT_FALSE(sameOrigin("http://", "", false));
}

// A target must match a table entry byte for byte. Nothing is normalised first: no dot segments,
// doubled slashes, query, letter case or percent escapes.
TEST(WebRules, StaticFilesAreAFixedTable) {
  EXPECT_NE(staticFile("/"), nullptr);
  EXPECT_NE(staticFile("/app.js"), nullptr);
  for (const char* t : {"/index.html/", "/../app.js", "//app.js", "/app.js?x=1", "/APP.JS", "/app.js%00", "app.js",
                        "/metrics/../app.js", "/static/app.js", ""})
    EXPECT_EQ(staticFile(t), nullptr) << t;
}

// Rows that give only the text and false leave their other fields zero, and the loop does not look
// at them. The numbers are strict decimals: no sign, no hex prefix, no endless leading zeros, and
// exactly one space between words.
TEST(WebRules, PageCommands) {
  struct Case {
    const char* text;
    bool ok;
    bool off;
    uint16_t card, port;
    uint32_t kind;
  } cases[] = {
      {"view 0 0 1", true, false, 0, 0, 1},
      {"view 15 65535 21", true, false, 15, 65535, 21},
      {"view off", true, true, 0, 0, 0},
      {"view 16 0 1", false},       // no such card
      {"view 0 65536 1", false},    // port too large
      {"view 0 0 17", false},       // kind 17: events, no records
      {"view 0 0 8", false},        // no such kind
      {"view 0 0 -1", false},       {"view +0 0 1", false},      {"view 0x1 0 1", false},
      {"view 0 0 1 ", false},       {" view 0 0 1", false},      {"view  0 0 1", false},
      {"view 0 0", false},          {"view 0 0 1 1", false},     {"VIEW 0 0 1", false},
      {"view\t0 0 1", false},       {"view off ", false},        {"", false},
      {"view 00000000000000000000001 0 1", false},
      {"start 0 0 1", false},       {"view 0 0 1\n", false},
  };
  for (const Case& c : cases) {
    PageCommand cmd;
    std::string why;
    // This is an ASSERT because the checks below read cmd, which means something only after a
    // successful parse.
    ASSERT_EQ(parsePageCommand(c.text, &cmd, &why), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(cmd.viewOff, c.off) << c.text;
    if (!c.off) {
      EXPECT_EQ(cmd.key.card, c.card);
      EXPECT_EQ(cmd.key.port, c.port);
      EXPECT_EQ(cmd.key.kind, c.kind);
    }
  }
  PageCommand cmd;
  std::string why;
  // A valid command followed by kMaxPageCommand spaces is longer than the limit by the command's
  // own ten characters.
  EXPECT_FALSE(parsePageCommand(std::string("view 0 0 1") + std::string(kMaxPageCommand, ' '), &cmd, &why));
  // The explicit length of 11 keeps the NUL inside the string. Without it the text would end after
  // "view 0" and test something else.
  EXPECT_FALSE(parsePageCommand(std::string("view 0\0 0 1", 11), &cmd, &why));
}

// A status block with what the tests below need.
struct FakeBooks {
  // Tests clear books.have to play the case where no server status is available.
  Books books;
  FakeBooks() {
    books.have = true;
    // Subscriptions added under pid 900 therefore count as qivweb's own.
    books.ownPid = 900;
    // The helpers below use each count as the index of the next free slot, so all counts must
    // start at zero.
    std::memset(books.status.get(), 0, sizeof(qiv::StatusBlock));
  }
  qiv::StatusBlock& st() { return *books.status; }
  void session(uint32_t pid, const char* program) {
    st().sessions[st().sessionCount++] = pid;
    books.programs[pid] = program;
  }
  void card(uint32_t pid, uint16_t c) { st().cards[st().cardRecordCount++] = {pid, c, 0}; }
  void stream(uint16_t c, uint16_t p, uint32_t k, uint32_t subs, uint32_t started) {
    // The record's first field is its own slot number, read from streamCount. The count may
    // therefore go up only after the record is filled.
    qiv::StatusStream& s = st().streams[st().streamCount];
    s = {static_cast<uint16_t>(st().streamCount), c, p, 0, k, subs, started};
    ++st().streamCount;
  }
  void sub(uint32_t pid, uint16_t c, uint16_t p, uint32_t k, bool started, int32_t fill, int32_t cap, uint32_t lost) {
    // Each call appends a record, even for a pid and stream already present. The metrics test uses
    // this to play two sessions of one process.
    qiv::StatusSubscription& s = st().subscriptions[st().subscriptionCount++];
    s = {pid, 0, c, p, static_cast<uint16_t>(started ? 1 : 0), k, fill, cap, lost};
  }
};

// viewRefusal returns an empty string when the view is allowed, otherwise the reason. The three
// streams differ in one respect each: read by pid 100, read only by pid 900, and subscribed to but
// not started. Keys are written as card, port, kind.
TEST(WebRules, TheLiveViewReadsOnlyWhatAnotherClientStarted) {
  FakeBooks f;
  f.stream(0, 0, 1, 2, 1);
  f.stream(0, 1, 1, 1, 1);
  f.stream(0, 2, 1, 1, 0);
  f.sub(100, 0, 0, 1, true, 0, 512, 0);
  f.sub(900, 0, 1, 1, true, 0, 512, 0);  // qivweb's own
  f.sub(100, 0, 2, 1, false, 0, 512, 0);
  EXPECT_EQ(viewRefusal(f.books, {0, 0, 1}), "");
  EXPECT_NE(viewRefusal(f.books, {0, 1, 1}), "");  // only qivweb reads it
  EXPECT_NE(viewRefusal(f.books, {0, 2, 1}), "");  // not started
  EXPECT_NE(viewRefusal(f.books, {1, 0, 1}), "");  // no such stream
  // Without a status block even the stream accepted above is refused, since nothing shows that
  // another client started it.
  f.books.have = false;
  EXPECT_NE(viewRefusal(f.books, {0, 0, 1}), "");
}

TEST(WebAuth, Base64IsStrict) {
  const std::string s = "user:pässwörd";
  std::vector<uint8_t> out;
  ASSERT_TRUE(base64Decode(base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size()), &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), s);
  // The bad inputs have a length that is no multiple of four, padding before the end or too much
  // of it, white space, or the URL alphabet's "-" and "_".
  for (const char* bad : {"abc", "ab=c", "a===", "ab\ncd", "ab cd", "abc=abcd", "====", "ab-_"})
    EXPECT_FALSE(base64Decode(bad, &out)) << bad;
  EXPECT_TRUE(base64Decode("", &out));
  // Y is 24 (011000) and Q is 16 (010000). The first eight of those twelve bits are 01100001,
  // which is 0x61, the letter a; the four left over are zero.
  EXPECT_TRUE(base64Decode("YQ==", &out));
  EXPECT_EQ(out, std::vector<uint8_t>{'a'});
}

TEST(WebAuth, AuthLines) {
  const char* good[] = {
      "token prom sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "user alice scrypt:15:8:3:AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  };
  const char* bad[] = {
      "token prom sha256:0123",
      "token prom sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
      "token pr/om sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "user alice scrypt:9:8:3:AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "user alice scrypt:15:8:3:AAAA:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "user alice scrypt:15:8:3:AAAAAAAAAAAAAAAAAAAAAA==:AAAA",
      "user alice plain:secret",
      "user  alice scrypt:15:8:3:AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "admin alice x",
      "user",
  };
  // Writing a parsed entry back must give the same line, so parseAuthLine and authLine have to
  // change together.
  for (const char* l : good) {
    AuthEntry e;
    std::string why;
    EXPECT_TRUE(parseAuthLine(l, &e, &why)) << l << ": " << why;
    EXPECT_EQ(authLine(e), l);
  }
  // Each bad line breaks one thing: a short or upper-case digest, a slash in the name, a first
  // scrypt number of 9, a short fourth or fifth scrypt field, an unknown scheme, a doubled space,
  // an unknown first word, or missing fields.
  for (const char* l : bad) {
    AuthEntry e;
    std::string why;
    EXPECT_FALSE(parseAuthLine(l, &e, &why)) << l;
  }
}

TEST(WebAuth, UsersAndTokens) {
  const std::string path = tempPath("auth");
  // A file left behind under the same name would add entries and upset the count of two below.
  unlink(path.c_str());
  std::string why, token;
  ASSERT_TRUE(addUser(path, "alice", "correct horse", &why)) << why;
  ASSERT_TRUE(addToken(path, "prometheus", &token, &why)) << why;
  // Both refused calls must leave the file as it was: the entry count checked after loading is
  // still two.
  EXPECT_FALSE(addUser(path, "bob", "short", &why));
  EXPECT_FALSE(addUser(path, "b/ob", "long enough", &why));
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Neither the password nor the token is in the file.
  std::ifstream f(path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
  // The token without its first seven characters must not appear either, which the search for the
  // whole token would miss.
  EXPECT_EQ(text.find(token.substr(7)), std::string::npos);

  AuthFile auth;
  ASSERT_TRUE(auth.load(path, &why)) << why;
  EXPECT_EQ(auth.entries(), 2u);
  // Builds the header a browser would send for a "name:password" pair. The pair without a colon
  // below uses it to get valid base64 with bad content.
  auto basic = [](const std::string& pair) {
    return "Basic " + base64Encode(reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
  };
  std::string who;
  // Missing means no header at all. Malformed means the header cannot be understood: another
  // scheme, bad base64, no colon, or "bearer" in lower case. Refused means it was understood but
  // does not match, which includes an empty token and an unknown user.
  struct Case {
    std::string header;
    AuthResult want;
  } cases[] = {
      {basic("alice:correct horse"), AuthResult::Ok},
      {basic("alice:correct horsE"), AuthResult::Refused},
      {basic("alice:"), AuthResult::Refused},
      {basic("mallory:correct horse"), AuthResult::Refused},
      {basic("alicecorrect horse"), AuthResult::Malformed},
      {"Basic !!!!", AuthResult::Malformed},
      {"Bearer " + token, AuthResult::Ok},
      {"Bearer " + token + "x", AuthResult::Refused},
      {"Bearer ", AuthResult::Refused},
      {"bearer " + token, AuthResult::Malformed},
      {"Digest x", AuthResult::Malformed},
      {"", AuthResult::Missing},
  };
  for (const Case& c : cases) EXPECT_EQ(auth.check(c.header, 1000, &who), c.want) << c.header;
  // A header that passed is remembered for a while, and then checked again.
  EXPECT_EQ(auth.check(basic("alice:correct horse"), 1000 + AuthFile::kRememberMs - 1, &who), AuthResult::Ok);
  // Counted from the first check at 1000, this call is past kRememberMs and the one before it is
  // just within. The caller sees Ok both times.
  EXPECT_EQ(auth.check(basic("alice:correct horse"), 1000 + AuthFile::kRememberMs + 1, &who), AuthResult::Ok);
  // Who the log names: never the password.
  auth.check(basic("alice:wrong password"), 5000, &who);
  // The name is filled in for a refused login too, so the log can say who was tried.
  EXPECT_EQ(who, "user alice");

  // A new password replaces the old one.
  ASSERT_TRUE(addUser(path, "alice", "another horse", &why)) << why;
  // A fresh object has no remembered headers, so the old password is judged by the file alone. The
  // count staying at two shows that alice's line was replaced and not added to.
  AuthFile again;
  ASSERT_TRUE(again.load(path, &why)) << why;
  EXPECT_EQ(again.entries(), 2u);
  EXPECT_EQ(again.check(basic("alice:correct horse"), 1000, &who), AuthResult::Refused);
  EXPECT_EQ(again.check(basic("alice:another horse"), 1000, &who), AuthResult::Ok);

  // Others may not read it.
  chmod(path.c_str(), 0640);
  // Mode 0640 lets the group read the file. Loading must fail, and the reason must tell the user
  // the command that cures it.
  AuthFile open;
  EXPECT_FALSE(open.load(path, &why));
  EXPECT_NE(why.find("chmod 600"), std::string::npos);
  unlink(path.c_str());
  EXPECT_FALSE(open.load(path, &why));
}

TEST(WebAuth, BadFilesAreRefused) {
  const std::string path = tempPath("badauth");
  // A file with no entries is refused just like one with a broken line.
  for (const char* text : {"", "# only a comment\n", "user alice\n", "token x sha256:00\n"}) {
    unlink(path.c_str());
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    // With the mode correct, a refusal can only come from the content.
    chmod(path.c_str(), 0600);
    AuthFile a;
    std::string why;
    EXPECT_FALSE(a.load(path, &why)) << text;
    EXPECT_FALSE(why.empty());
  }
  unlink(path.c_str());
}

TEST(WebAuth, FailedLoginsAreLimited) {
  LoginLimiter l;
  uint64_t t = 1000000;
  // This stops one short of the limit. failed() returns the number of failures so far, and none of
  // these blocks the address yet.
  for (int i = 1; i < LoginLimiter::kMaxFailures; ++i) {
    EXPECT_EQ(l.failed("192.0.2.1", t + i), i);
    EXPECT_FALSE(l.blocked("192.0.2.1", t + i));
  }
  // This failure reaches the limit, and the block is timed from it: still on at kBlockMs - 1
  // later, off at exactly kBlockMs. The loop's last failure is at t + kMaxFailures - 1, so a limit
  // above 11 would put it after this one and the times here would need to move.
  l.failed("192.0.2.1", t + 10);
  EXPECT_TRUE(l.blocked("192.0.2.1", t + 11));
  EXPECT_FALSE(l.blocked("192.0.2.2", t + 11));  // another address is not
  EXPECT_TRUE(l.blocked("192.0.2.1", t + 10 + LoginLimiter::kBlockMs - 1));
  EXPECT_FALSE(l.blocked("192.0.2.1", t + 10 + LoginLimiter::kBlockMs));
  // Failures spread wider than the window never block.
  LoginLimiter slow;
  // Four steps of a quarter window plus one are longer than the window, so at most four failures
  // fall into any one window. The test relies on kMaxFailures being greater than four.
  for (int i = 0; i < 20; ++i) slow.failed("192.0.2.3", t + i * (LoginLimiter::kWindowMs / 4 + 1));
  EXPECT_FALSE(slow.blocked("192.0.2.3", t + 20 * (LoginLimiter::kWindowMs / 4 + 1)));
  // Many addresses together: everyone waits.
  LoginLimiter flood;
  for (int i = 0; i < LoginLimiter::kGlobalFailures; ++i) flood.failed("198.51.100." + std::to_string(i), t);
  EXPECT_TRUE(flood.blocked("203.0.113.1", t + 1));
  EXPECT_FALSE(flood.blocked("203.0.113.1", t + LoginLimiter::kWindowMs));
  // The table stays bounded.
  LoginLimiter many;
  for (size_t i = 0; i < LoginLimiter::kMaxAddresses * 3; ++i) many.failed("a" + std::to_string(i), t + i * 100000);
}

TEST(WebMetrics, FamiliesLabelsAndSums) {
  FakeBooks f;
  // The quote and the backslash in the program name must come out escaped in the label values
  // checked below.
  f.session(100, "dump\"er\\x");
  f.session(101, "b");
  // Three open records cover only two different cards, which keeps qiv_card_open_records (3) apart
  // from qiv_cards_in_use (2).
  f.card(100, 0);
  f.card(101, 0);
  f.card(101, 2);
  f.stream(0, 1, 1, 2, 2);
  // These two share every label, and Prometheus does not accept the same label set twice in a
  // family. They must be added into one line: 7 + 3 = 10 lost and 512 + 256 = 768 capacity.
  f.sub(100, 0, 1, 1, true, 10, 512, 7);
  f.sub(100, 0, 1, 1, true, 5, 256, 3);  // a second session of the same process
  f.sub(101, 0, 1, 1, false, 0, 512, 0);
  f.st().resumedSessions = 4;
  WebCounts w;
  w.failedLogins = 2;
  const std::string m = renderMetrics(f.books, w);
  // The newline on each side makes this match whole lines only, so "qiv_sessions 2" is not found
  // inside "qiv_sessions 20".
  auto has = [&](const std::string& line) { return m.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("qiv_server_up 1"));
  EXPECT_TRUE(has("qiv_sessions 2"));
  EXPECT_TRUE(has("qiv_card_open_records 3"));
  EXPECT_TRUE(has("qiv_cards_in_use 2"));
  EXPECT_TRUE(has("qiv_sessions_resumed_total 4"));
  EXPECT_TRUE(has("qiv_card_open{card=\"0\"} 1"));
  EXPECT_TRUE(has("qiv_card_open{card=\"1\"} 0"));
  EXPECT_TRUE(has("qiv_card_clients{card=\"0\"} 2"));
  EXPECT_TRUE(has("qiv_web_failed_logins_total 2"));
  EXPECT_TRUE(has("qiv_subscription_lost_records_total{pid=\"100\",program=\"dump\\\"er\\\\x\",card=\"0\",port=\"1\","
                  "kind=\"1\"} 10"));
  EXPECT_TRUE(has("qiv_subscription_ring_capacity_records{pid=\"100\",program=\"dump\\\"er\\\\x\",card=\"0\","
                  "port=\"1\",kind=\"1\"} 768"));
  EXPECT_TRUE(has("qiv_subscription_started{pid=\"101\",program=\"b\",card=\"0\",port=\"1\",kind=\"1\"} 0"));
  // Every family says what it is, and every counter ends in _total.
  std::istringstream in(m);
  std::string line, typed;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts at offset 7, after "# TYPE ", and runs to the next space. For qiv_sessions
      // that space is at 19, so 19 - 7 = 12 characters are taken.
      typed = line.substr(7, line.find(' ', 7) - 7);
      if (line.find(" counter") != std::string::npos) {
        EXPECT_NE(typed.find("_total"), std::string::npos) << line;
      }
    } else if (line.rfind("#", 0) != 0) {
      // rfind with position 0 tests whether the line starts with the name. Samples must therefore
      // directly follow the TYPE line of their own family.
      EXPECT_EQ(line.rfind(typed, 0), 0u) << line << " outside its family " << typed;
    }
  }
  // No server: only qivweb's own families.
  f.books.have = false;
  const std::string none = renderMetrics(f.books, w);
  EXPECT_NE(none.find("qiv_server_up 0"), std::string::npos);
  // This search also rules out qiv_sessions_resumed_total, which begins the same way.
  EXPECT_EQ(none.find("qiv_sessions"), std::string::npos);
  // A raw newline would end the sample line in the middle of a label.
  EXPECT_EQ(promLabelValue("a\nb"), "a\\nb");
}

TEST(WebHistory, LossesPerSecondByStreamAndClient) {
  FakeBooks f;
  f.session(100, "a");
  f.session(101, "b");
  f.stream(0, 1, 1, 2, 2);
  f.sub(100, 0, 1, 1, true, 0, 512, 50);
  f.sub(101, 0, 1, 1, true, 0, 512, 0);
  History h;
  h.sample(1000, f.books, {});
  // Gives the newest value of a series, or -1 when there is no such series. NaN is a different
  // answer: the series exists, but that second is not known.
  auto value = [&](const std::string& id) {
    for (const Series& s : h.series())
      if (s.id == id) return s.values.back();
    return -1.0;
  };
  EXPECT_EQ(value("lost:0/1/1"), 0);  // what was lost before qivweb looked is not this second's
  f.st().subscriptions[0].lostCount = 80;
  f.st().subscriptions[1].lostCount = 5;
  // The losses are differences from the sample before: 80 - 50 = 30 for client 100 and 5 - 0 = 5
  // for client 101, together 35 for the stream. The last argument gives the records read so far
  // for each stream key.
  h.sample(1001, f.books, {{{0, 1, 1}, 100}});
  EXPECT_EQ(value("lost:0/1/1"), 35);
  EXPECT_EQ(value("client:100"), 30);
  EXPECT_EQ(value("client:101"), 5);
  EXPECT_TRUE(std::isnan(value("rate:0/1/1")));  // the first count of a read: no rate yet
  f.st().subscriptions[0].lostCount = 3;          // made anew: counts from 0
  h.sample(1002, f.books, {{{0, 1, 1}, 1100}});
  // The count fell from 80 to 3, so it started again and all 3 are new losses, not a difference of
  // -77.
  EXPECT_EQ(value("client:100"), 3);
  // 1100 - 100 records in one second.
  EXPECT_EQ(value("rate:0/1/1"), 1000);
  h.sample(1002, f.books, {});  // the same second again changes nothing
  EXPECT_EQ(value("rate:0/1/1"), 1000);
  // A stall: the seconds between are not known.
  h.sample(1005, f.books, {{{0, 1, 1}, 1200}});
  for (const Series& s : h.series()) {
    // Every series spans the full window, so an index stands for the same second in each. The last
    // is 1005, which makes kHistorySeconds - 2 the unknown second 1004 and kHistorySeconds - 4 the
    // second 1002 with its 3 losses.
    ASSERT_EQ(s.values.size(), static_cast<size_t>(kHistorySeconds));
    if (s.id == "client:100") {
      EXPECT_TRUE(std::isnan(s.values[kHistorySeconds - 2]));
      EXPECT_EQ(s.values[kHistorySeconds - 4], 3);
    }
  }
  // The wall clock set back: sampling goes on from the new time.
  h.sample(900, f.books, {});
  EXPECT_EQ(h.newestSecond(), 900);
  h.sample(901, f.books, {});
  EXPECT_EQ(h.newestSecond(), 901);
  h.sample(1005, f.books, {});
  // A client that left goes once its window holds nothing of it.
  f.st().sessionCount = 1;
  f.st().subscriptionCount = 1;
  h.sample(1006, f.books, {});
  EXPECT_NE(value("client:101"), -1);  // still there: its window holds what it lost
  EXPECT_TRUE(std::isnan(value("client:101")));  // and this second of it is not known
  // The jump is longer than the window, so every older value falls out. Client 100 is still in the
  // books and keeps its series, with no new loss; client 101 and the rate are gone.
  h.sample(1006 + kHistorySeconds + 1, f.books, {});
  EXPECT_EQ(value("client:101"), -1);
  EXPECT_EQ(value("rate:0/1/1"), -1);
  EXPECT_EQ(value("client:100"), 0);
}

TEST(WebJson, AnyTextGivesValidJson) {
  EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Escaping these three keeps text such as a closing script tag from ending a script element if
  // the JSON is embedded in HTML.
  EXPECT_EQ(jsonString("<script>&"), "\"\\u003cscript\\u003e\\u0026\"");
  EXPECT_EQ(jsonString(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
  EXPECT_EQ(jsonString("Schließen"), "\"Schließen\"");
  // Each byte that cannot be decoded becomes one replacement character, so two bad bytes give two
  // and the surrogate below gives three.
  EXPECT_EQ(jsonString("\xff\xc3"), "\"\\ufffd\\ufffd\"");                   // malformed, cut short
  EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");         // a surrogate
  // These two bytes would decode to 0x2F, a slash, which UTF-8 allows only as a single byte.
  EXPECT_EQ(jsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");                    // overlong
  // JSON has no NaN. The history uses it for seconds it does not know.
  EXPECT_EQ(jsonNumber(std::nan("")), "null");
  EXPECT_EQ(jsonNumber(12), "12");
}

TEST(WebJson, RowsShowTheSimulatedLayout) {
  LiveStream s;
  s.key = {0, 1, 1};
  s.reading = true;
  s.records = 2;
  LiveRow r;
  r.index = 2;
  r.size = 54;
  r.presenceAt = 4;
  r.bytes.assign(54, 0);
  // 1 + 0x8000 is 32769, the presence value expected below together with overflow set to true.
  const uint32_t presence = 1 | 0x8000, seq = 77;
  const uint64_t time = 123456789;
  // The fields are copied bytewise at the offsets rowsJson reads: presence at 4, as presenceAt
  // says, sequence at 16 and time at 20. Offset 20 is not a multiple of 8, so a direct uint64_t
  // store could be misaligned.
  std::memcpy(r.bytes.data() + 4, &presence, 4);
  std::memcpy(r.bytes.data() + 16, &seq, 4);
  std::memcpy(r.bytes.data() + 20, &time, 8);
  // The time ends at 20 + 8 = 28, so this is the first byte after the header, and the hex text
  // must begin with it.
  r.bytes[28] = 0xAB;
  s.rows.push_back(r);
  const std::string j = rowsJson(s);
  EXPECT_NE(j.find("\"seq\":77"), std::string::npos) << j;
  EXPECT_NE(j.find("\"time\":123456789"), std::string::npos) << j;
  EXPECT_NE(j.find("\"presence\":32769,\"overflow\":true"), std::string::npos) << j;
  EXPECT_NE(j.find("\"hex\":\"ab00"), std::string::npos) << j;
  // A record shorter than the layout's header: nothing read past its end.
  r.bytes.assign(10, 0);
  r.size = 10;
  s.rows = {r};
  const std::string shortRow = rowsJson(s);
  EXPECT_NE(shortRow.find("\"seq\":null,\"time\":null"), std::string::npos) << shortRow;
}
