#include "devsim/config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/devicelib/devicelib.h"
#include "devsim/sim.h"

namespace qiv::devsim {
namespace {

constexpr int kMaxTokens = 8;
constexpr size_t kMaxFileBytes = 1 << 20;

// Numbers are decimal, or hexadecimal after 0x (a leading 0 is no octal).
int baseOf(const char* s) {
  // The sign is skipped so that "-0x10" is still seen as hexadecimal; "010" gives base 10 and so
  // means ten.
  if (*s == '-' || *s == '+') ++s;
  return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
}

bool parseUnsigned(const char* s, uint64_t max, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the value round, so "-1" would become a huge number;
  // signs are refused up front.
  if (*s == '\0' || *s == '-' || *s == '+') return false;
  // strtoull sets errno on overflow but never clears it, so an older error would look like a
  // failure here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, baseOf(s));
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parseCode(const char* s, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, baseOf(s));
  // Empty text leaves `end` at its terminator and looks fully read, hence its own test. The range
  // is that of a signed value: 0xFFFFFFFF is refused, -1 is accepted.
  if (*s == '\0' || errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

class Parser {
 public:
  Parser(Config* c, char* err, size_t errLen, const char* baseDir)
      : c_(c), err_(err), errLen_(errLen), baseDir_(baseDir) {}

  // Whether the last error is of a line of the file (else of the replay the
  // program asked for).
  bool errorInFile() const { return errorInFile_; }

  bool run(const char* text, const ReplayRequest* request) {
    const char* p = text;
    while (*p != '\0') {
      ++line_;
      const char* eol = std::strchr(p, '\n');
      size_t len = eol ? static_cast<size_t>(eol - p) : std::strlen(p);
      if (len >= sizeof buf_) return fail("the line is longer than %zu characters", sizeof buf_ - 1);
      std::memcpy(buf_, p, len);
      buf_[len] = '\0';
      if (!parseLine()) return false;
      p = eol ? eol + 1 : p + len;
    }
    return finish(request);
  }

 private:
  bool fail(const char* fmt, ...) QIV_PRINTF_FORMAT(2, 3) {
    int n = std::snprintf(err_, errLen_, "line %d: ", line_);
    va_list ap;
    va_start(ap, fmt);
    if (n >= 0 && static_cast<size_t>(n) < errLen_) std::vsnprintf(err_ + n, errLen_ - n, fmt, ap);
    va_end(ap);
    errorInFile_ = true;
    return false;
  }
  // An error of the replay: of its line when the file has one, else of the
  // replay the program asked for (no line).
  bool failReplay(const char* fmt, ...) QIV_PRINTF_FORMAT(2, 3) {
    int n = 0;
    if (c_->replay.line > 0) n = std::snprintf(err_, errLen_, "line %d: ", c_->replay.line);
    va_list ap;
    va_start(ap, fmt);
    if (n >= 0 && static_cast<size_t>(n) < errLen_) std::vsnprintf(err_ + n, errLen_ - n, fmt, ap);
    va_end(ap);
    errorInFile_ = c_->replay.line > 0;
    return false;
  }

  // Reads tok_[i] unchecked: the caller must have checked the word count with arity first.
  bool number(int i, uint64_t max, const char* what, uint64_t* out) {
    if (parseUnsigned(tok_[i], max, out)) return true;
    return fail("%s must be a number from 0 to %llu, not '%s'", what,
                static_cast<unsigned long long>(max), tok_[i]);
  }
  bool card(int i, int* out) {
    uint64_t v = 0;
    if (!number(i, kCards - 1, "the card index", &v)) return false;
    *out = static_cast<int>(v);
    return true;
  }
  // Gives -1 for every kind, but only with allowAll; a caller that uses the result as an index
  // must pass false.
  bool kind(int i, bool allowAll, int* out) {
    if (allowAll && (std::strcmp(tok_[i], "all") == 0 || std::strcmp(tok_[i], "*") == 0)) {
      *out = -1;
      return true;
    }
    uint64_t v = 0;
    if (!parseUnsigned(tok_[i], kMaxKind, &v) || kindInfo(static_cast<uint32_t>(v)) == nullptr)
      return fail("'%s' is not a stream kind (1 to 7, 17, 18, 20, 21)", tok_[i]);
    *out = static_cast<int>(v);
    return true;
  }
  bool code(int i, int32_t* out) {
    // The word count decides, not tok_[i], which may still point to a word of an earlier line.
    if (i >= ntok_) {
      *out = SIM_INJECTED;
      return true;
    }
    if (!parseCode(tok_[i], out)) return fail("'%s' is not a result code", tok_[i]);
    if (*out == SIM_OK) return fail("the result code 1 means success: an injected fault needs another");
    return true;
  }
  bool ordinal(int i, uint16_t* out) {
    uint64_t v = 0;
    if (!parseUnsigned(tok_[i], kOrdinalLimit - 1, &v) || deviceArgCount(static_cast<uint16_t>(v)) < 0)
      return fail("'%s' is not an ordinal of the device library", tok_[i]);
    *out = static_cast<uint16_t>(v);
    return true;
  }
  // Bounds the words after the keyword, which is why one is taken off ntok_.
  bool arity(int lo, int hi, const char* usage) {
    if (ntok_ - 1 < lo || ntok_ - 1 > hi) return fail("expected: %s", usage);
    return true;
  }

  static bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

  // Splits the line into words at blanks; '#' outside quotes ends it. A word
  // in double quotes may hold blanks and '#' (a file name), and no quote.
  bool tokenize() {
    ntok_ = 0;
    char* p = buf_;
    for (;;) {
      while (blank(*p)) ++p;
      if (*p == '\0' || *p == '#') return true;
      if (ntok_ == kMaxTokens) return fail("too many words");
      if (*p == '"') {
        char* end = std::strchr(p + 1, '"');
        if (end == nullptr) return fail("a quoted word has no closing quote");
        *end = '\0';
        tok_[ntok_++] = p + 1;
        p = end + 1;
        if (*p != '\0' && *p != '#' && !blank(*p)) return fail("a quoted word must be followed by a blank");
        continue;
      }
      tok_[ntok_++] = p;
      while (*p != '\0' && *p != '#' && !blank(*p)) ++p;
      if (*p == '#' || *p == '\0') {
        *p = '\0';
        return true;
      }
      *p++ = '\0';
    }
  }

  static bool absolutePath(const char* path) {
#ifdef _WIN32
    return path[0] == '\\' || path[0] == '/' ||
           (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':');
#else
    return path[0] == '/';
#endif
  }

  // replay <file> [speed <factor> | as-fast] [loop]
  bool replayLine() {
    static const char* const kUsage = "expected: replay <file> [speed <factor> | as-fast] [loop]";
    if (ntok_ < 2) return fail("%s", kUsage);
    ReplayPlan& r = c_->replay;
    if (r.on) return fail("a second replay line (line %d has one); a configuration plays one recording", r.line);
    const char* file = tok_[1];
    if (*file == '\0') return fail("the replay's file name is empty");
    const bool relative = !absolutePath(file) && baseDir_ != nullptr && *baseDir_ != '\0';
    int n = std::snprintf(r.path, sizeof r.path, "%s%s", relative ? baseDir_ : "", file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof r.path)
      return fail("the replay's file name is longer than %zu characters", sizeof r.path - 1);
    bool speedGiven = false;
    for (int i = 2; i < ntok_; ++i) {
      if (std::strcmp(tok_[i], "as-fast") == 0) {
        if (speedGiven || r.asFast) return fail("give one of speed <factor> and as-fast");
        r.asFast = true;
      } else if (std::strcmp(tok_[i], "speed") == 0) {
        if (speedGiven || r.asFast) return fail("give one of speed <factor> and as-fast");
        if (i + 1 >= ntok_) return fail("%s", kUsage);
        if (!parseReplaySpeed(tok_[++i], &r.speed))
          return fail("the speed must be a factor from %g to %g, not '%s'", kMinReplaySpeed, kMaxReplaySpeed, tok_[i]);
        speedGiven = true;
      } else if (std::strcmp(tok_[i], "loop") == 0) {
        if (r.loop) return fail("loop is given twice");
        r.loop = true;
      } else {
        return fail("'%s' is not a replay option (speed <factor>, as-fast, loop)", tok_[i]);
      }
    }
    r.on = true;
    r.line = line_;
    return true;
  }

  bool parseLine() {
    if (!tokenize()) return false;
    if (ntok_ == 0) return true;
    const char* w = tok_[0];
    if (std::strcmp(w, "card") == 0) {
      if (!arity(2, 2, "card <index> <model code>")) return false;
      int c = 0;
      uint64_t model = 0;
      if (!card(1, &c) || !number(2, UINT32_MAX, "the model code", &model)) return false;
      if (declared_[c]) return fail("card %d is configured twice", c);
      declared_[c] = true;
      declaredLine_[c] = line_;
      anyCard_ = true;
      models_[c] = static_cast<uint32_t>(model);
      return true;
    }
    if (std::strcmp(w, "ports") == 0) {
      if (!arity(3, 3, "ports <card> <kind> <count>")) return false;
      int c = 0, k = 0;
      uint64_t n = 0;
      if (!card(1, &c) || !kind(2, false, &k) || !number(3, kMaxPorts, "the port count", &n)) return false;
      if (k == static_cast<int>(kCardEventKind)) return fail("kind 17 has the one card-level port 0");
      c_->cards[c].ports[k] = static_cast<int32_t>(n);
      noteCard(c);
      return true;
    }
    if (std::strcmp(w, "rate") == 0) {
      if (!arity(2, 2, "rate <kind|all> <records per second|drain>")) return false;
      int k = 0;
      if (!kind(1, true, &k)) return false;
      if (k == static_cast<int>(kCardEventKind)) return fail("kind 17 has no records; see card-event");
      bool drain = std::strcmp(tok_[2], "drain") == 0;
      uint64_t r = 0;
      if (!drain && !number(2, kMaxRate, "the rate", &r)) return false;
      for (uint32_t i = 0; i <= kMaxKind; ++i) {
        if (k == -1 || static_cast<uint32_t>(k) == i) {
          c_->rate[i] = static_cast<uint32_t>(r);
          c_->drain[i] = drain;
        }
      }
      return true;
    }
    if (std::strcmp(w, "queue") == 0) {
      if (!arity(1, 1, "queue <records>")) return false;
      uint64_t n = 0;
      if (!number(1, kMaxQueue, "the queue size", &n)) return false;
      if (n == 0) return fail("the queue needs room for at least one record");
      c_->queueCapacity = static_cast<uint32_t>(n);
      return true;
    }
    if (std::strcmp(w, "card-event") == 0) {
      if (!arity(1, 1, "card-event <milliseconds>")) return false;
      uint64_t ms = 0;
      if (!number(1, kMaxCardEventMs, "the period", &ms)) return false;
      c_->cardEventMs = static_cast<uint32_t>(ms);
      return true;
    }
    if (std::strcmp(w, "fail-open") == 0) {
      if (!arity(1, 2, "fail-open <card> [code]")) return false;
      int c = 0;
      if (!card(1, &c) || !code(2, &c_->cards[c].failOpenCode)) return false;
      noteCard(c);
      return true;
    }
    if (std::strcmp(w, "refuse-register") == 0) {
      if (!arity(3, 4, "refuse-register <card> <port|*> <kind|*> [code]")) return false;
      if (c_->refusalCount == kMaxRefusals) return fail("more than %d refusals", kMaxRefusals);
      Refusal r;
      uint64_t port = 0;
      if (!card(1, &r.card)) return false;
      if (std::strcmp(tok_[2], "*") == 0) {
        r.port = -1;
      } else {
        if (!number(2, kMaxPorts - 1, "the port", &port)) return false;
        r.port = static_cast<int>(port);
      }
      if (!kind(3, true, &r.kind) || !code(4, &r.code)) return false;
      c_->refusals[c_->refusalCount++] = r;
      noteCard(r.card);
      return true;
    }
    if (std::strcmp(w, "fail-call") == 0) {
      if (!arity(1, 2, "fail-call <ordinal> [code]")) return false;
      uint16_t o = 0;
      if (!ordinal(1, &o)) return false;
      if (o == ORD_LAST_ERROR_TEXT) return fail("ordinal 173 reports errors and cannot fail");
      return code(2, &c_->failCode[o]);
    }
    if (std::strcmp(w, "slow") == 0) {
      if (!arity(2, 2, "slow <ordinal> <milliseconds>")) return false;
      uint16_t o = 0;
      uint64_t ms = 0;
      if (!ordinal(1, &o) || !number(2, kMaxSlowMs, "the delay", &ms)) return false;
      c_->slowMs[o] = static_cast<uint32_t>(ms);
      return true;
    }
    if (std::strcmp(w, "replay") == 0) return replayLine();
    if (std::strcmp(w, "replay-spin") == 0) {
      if (!arity(1, 1, "replay-spin <microseconds>")) return false;
      uint64_t us = 0;
      if (!number(1, kMaxReplaySpinUs, "the spin", &us)) return false;
      c_->replaySpinUs = static_cast<uint32_t>(us);
      return true;
    }
    return fail("unknown setting '%s'", w);
  }

  // Settings for a card must name a card that exists once the file is read.
  void noteCard(int c) {
    // Lines count from 1, so 0 means the card was never named; the first line that names it is
    // kept for the error.
    if (cardLine_[c] == 0) cardLine_[c] = line_;
  }

  // The replay's recording gives its cards: each card of the file, of the
  // recorded model, with at least the ports its streams use.
  bool takeReplay(const ReplayRequest* request) {
    ReplayPlan& r = c_->replay;
    if (request != nullptr) {
      if (r.on)
        return failReplay("the configuration file has a replay line already; a configuration plays one recording");
      int n = std::snprintf(r.path, sizeof r.path, "%s", request->path != nullptr ? request->path : "");
      if (n <= 0 || static_cast<size_t>(n) >= sizeof r.path)
        return failReplay("the replay's file name is empty or longer than %zu characters", sizeof r.path - 1);
      r.asFast = request->asFast;
      r.speed = request->asFast ? 1.0 : request->speed;
      if (!(r.speed >= kMinReplaySpeed && r.speed <= kMaxReplaySpeed))
        return failReplay("the speed must be a factor from %g to %g, not %g", kMinReplaySpeed, kMaxReplaySpeed,
                          r.speed);
      r.loop = request->loop;
      r.on = true;
      r.line = 0;
    }
    if (!r.on) return true;
    char why[pcapng::kErrorSize];
    if (!loadRecording(&r, why, sizeof why)) return failReplay("%s", why);
    int32_t need[kCards][kMaxKind + 1] = {};  // ports each card's streams use
    for (int i = 0; i < r.streamCount; ++i) {
      const ReplayStream& s = r.streams[i];
      if (declared_[s.card])
        return failReplay("card %u is a card of the recording (%s) and of the card line on line %d", s.card, r.path,
                          declaredLine_[s.card]);
      int32_t& n = need[s.card][s.kind];
      if (static_cast<int32_t>(s.port) + 1 > n) n = static_cast<int32_t>(s.port) + 1;
    }
    for (int i = 0; i < r.streamCount; ++i) {
      const ReplayStream& s = r.streams[i];
      CardConfig& card = c_->cards[s.card];
      int32_t given = card.ports[s.kind];
      if (given >= 0 && given < need[s.card][s.kind])
        return failReplay("card %u of the recording has port %u of kind %u, but a ports line gives it %d", s.card,
                          s.port, s.kind, given);
      if (given < 0 && need[s.card][s.kind] > modelPorts(s.model, s.kind)) card.ports[s.kind] = need[s.card][s.kind];
      replayed_[s.card] = true;
      replayModel_[s.card] = s.model;
    }
    anyCard_ = true;  // the recording's cards replace the built-in ones, as a card line does
    return true;
  }

  bool finish(const ReplayRequest* request) {
    if (!takeReplay(request)) return false;
    if (anyCard_) {
      for (int c = 0; c < kCards; ++c) {
        c_->cards[c].present = declared_[c] || replayed_[c];
        c_->cards[c].model = declared_[c] ? models_[c] : replayed_[c] ? replayModel_[c] : 0;
        c_->cards[c].replayed = replayed_[c];
      }
    }
    for (int c = 0; c < kCards; ++c) {
      if (cardLine_[c] != 0 && !c_->cards[c].present) {
        line_ = cardLine_[c];
        return fail("card %d is not configured", c);
      }
    }
    return true;
  }

  Config* c_;
  char* err_;
  size_t errLen_;
  const char* baseDir_;
  bool errorInFile_ = false;
  int line_ = 0;
  char buf_[kMaxReplayPath + 200];
  char* tok_[kMaxTokens];
  int ntok_ = 0;
  bool anyCard_ = false;
  bool declared_[kCards] = {};
  int declaredLine_[kCards] = {};
  uint32_t models_[kCards] = {};
  bool replayed_[kCards] = {};
  uint32_t replayModel_[kCards] = {};
  int cardLine_[kCards] = {};
};

}  // namespace

void setDefaults(Config* c) {
  std::memset(c, 0, sizeof *c);
  static const uint32_t kDefaultModels[] = {32, 16, 8, kPassThroughModel};
  for (int i = 0; i < kCards; ++i) {
    for (uint32_t k = 0; k <= kMaxKind; ++k) c->cards[i].ports[k] = -1;
    if (i < 4) {
      c->cards[i].present = true;
      c->cards[i].model = kDefaultModels[i];
    }
  }
  for (uint32_t k = 0; k <= kMaxKind; ++k) c->rate[k] = kDefaultRate;
  c->queueCapacity = kDefaultQueue;
  c->cardEventMs = kDefaultCardEventMs;
  c->replay.speed = 1.0;
  c->replaySpinUs = kDefaultReplaySpinUs;
}

bool parseConfig(const char* text, Config* c, char* err, size_t errLen, const char* baseDir,
                 const ReplayRequest* request) {
  Parser p(c, err, errLen, baseDir);
  return p.run(text, request);
}

bool loadConfig(Config* c, char* err, size_t errLen, const ReplayRequest* request) {
  setDefaults(c);
  const char* path = std::getenv(kConfigVariable);
  if (path == nullptr || *path == '\0') {
    if (request == nullptr) return true;
    Parser p(c, err, errLen, nullptr);
    return p.run("", request);
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::snprintf(err, errLen, "configuration file %s (from %s): %s", path, kConfigVariable,
                  std::strerror(errno));
    return false;
  }
  char* text = static_cast<char*>(std::malloc(kMaxFileBytes + 1));
  size_t n = text ? std::fread(text, 1, kMaxFileBytes + 1, f) : 0;
  bool readError = text == nullptr || std::ferror(f) != 0;
  std::fclose(f);
  bool ok = false;
  if (readError) {
    std::snprintf(err, errLen, "configuration file %s: cannot be read", path);
  } else if (n > kMaxFileBytes) {
    std::snprintf(err, errLen, "configuration file %s: larger than %zu bytes", path, kMaxFileBytes);
  } else if (std::memchr(text, '\0', n) != nullptr) {
    std::snprintf(err, errLen, "configuration file %s: not a text file", path);
  } else {
    text[n] = '\0';
    // A replay line's relative file is taken from the configuration file's folder.
    char dir[kMaxReplayPath] = "";
    const char* slash = std::strrchr(path, '/');
#ifdef _WIN32
    const char* back = std::strrchr(path, '\\');
    if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
#endif
    if (slash != nullptr && static_cast<size_t>(slash - path) + 1 < sizeof dir) {
      std::memcpy(dir, path, static_cast<size_t>(slash - path) + 1);
      dir[slash - path + 1] = '\0';
    }
    char why[pcapng::kErrorSize];
    Parser p(c, why, sizeof why, dir);
    ok = p.run(text, request);
    if (!ok && p.errorInFile()) std::snprintf(err, errLen, "configuration file %s: %s", path, why);
    else if (!ok) std::snprintf(err, errLen, "%s", why);
  }
  std::free(text);
  return ok;
}

}  // namespace qiv::devsim
