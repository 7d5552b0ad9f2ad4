/*
 * Runs the server's start-up sequence and works out what its panel shows: card and client tallies,
 * row texts, tray tips and change notices. runStartup() reaches the system through
 * StartupServices, which SystemStartup implements by forwarding to the text, channel and port
 * functions. Most of the rest are plain functions of their arguments, while CardTally and
 * ResumeNotice carry counts from one call to the next. The UTF-8 and UTF-16 converters replace
 * malformed input with U+FFFD instead of failing.
 */
#include "frontend/panel.h"

#include <cstdio>

#include "core/channel/channel.h"
#include "core/channel/status.h"
#include "core/devicelib/devicelib.h"
#include "frontend/texts.h"

namespace qiv::frontend {

// The steps depend on their order: the first two failures use built-in texts because msgText()
// needs the texts and language loaded. The check for another server comes before the broker
// starts, so a second server normally stops before touching the login channel.
StartupResult runStartup(StartupServices& s) {
  StartupResult r;
  // Works on the shared r, so brokerStarted and runningMutex set before a failure are still
  // reported to the caller.
  auto fail = [&r](std::string text, std::string caption) {
    r.text = std::move(text);
    r.caption = std::move(caption);
    return r;
  };
  if (!s.loadTexts()) return fail(kTextsLibraryError, kStartupErrorCaption);
  if (!s.openLanguage()) return fail(kLanguageFileError, kStartupErrorCaption);

  // One server serves the login channel: a second one would race the first
  // for every login and for the status block.
  auto alreadyRunning = [&](uint32_t pid) {
    char detail[96];
    if (pid) std::snprintf(detail, sizeof detail, "Another QIVServer is running (process %u).", pid);
    else std::snprintf(detail, sizeof detail, "Another QIVServer is running.");
    return fail(s.msgText(kMsgAnnounceFailed) + "\n\n" + detail, s.msgText(kMsgErrorCaption));
  };
  uint32_t otherPid = 0;
  if (s.otherServerRunning(&otherPid)) return alreadyRunning(otherPid);

  std::string why;
  if (!s.startBroker(&why)) {
    std::string text = s.msgText(kMsgBrokerFailed);
    if (!why.empty()) text += "\n\n" + why;
    return fail(text, s.msgText(kMsgErrorCaption));
  }
  r.brokerStarted = true;

  bool alreadyHeld = false;
  port::Handle mutex = s.createRunningMutex(&alreadyHeld);
  if (mutex == port::kNullHandle)
    return fail(s.msgText(kMsgAnnounceFailed), s.msgText(kMsgErrorCaption));
  // Closes the gap between the first check and creating the mutex. The process number is reset and
  // asked for again; if it stays 0, the message leaves it out.
  if (alreadyHeld) {  // another server started meanwhile and took the name first
    s.closeHandle(mutex);
    otherPid = 0;
    s.otherServerRunning(&otherPid);
    return alreadyRunning(otherPid);
  }
  // The mutex stays with the failed start-up, which ends the process.
  r.runningMutex = mutex;
  if (!s.startStatusPublisher()) return fail(s.msgText(kMsgAnnounceFailed), s.msgText(kMsgErrorCaption));
  r.ok = true;
  return r;
}

bool SystemStartup::loadTexts() { return frontend::loadTexts(textsLibrary_.c_str()); }
bool SystemStartup::openLanguage() { return frontend::openLanguage(); }
std::string SystemStartup::msgText(int n) { return frontend::msgText(n); }
bool SystemStartup::otherServerRunning(uint32_t* pid) {
  return port::runningMutexHeld(kServerRunningMutexName, pid);
}
bool SystemStartup::startBroker(std::string* why) {
  char err[1024] = "";
  // The broker is started only once the device library is bound. err starts empty, so a failure
  // that writes no text makes runStartup() leave out the detail.
  if (!bindDeviceLibrary(nullptr, err, sizeof err) || !startConnectionBroker(err, sizeof err)) {
    *why = err;
    return false;
  }
  return true;
}
port::Handle SystemStartup::createRunningMutex(bool* alreadyHeld) {
  return port::createRunningMutex(kServerRunningMutexName, alreadyHeld);
}
bool SystemStartup::startStatusPublisher() { return qiv::startStatusPublisher(); }
void SystemStartup::closeHandle(port::Handle h) { port::closeHandle(h); }

// Counts one client per call and returns true when its card is new to the tally. Cards below 32
// have a counter each, and higher numbers are searched for in a list.
bool CardTally::add(uint16_t card) {
  ++clients_;
  bool fresh = false;
  if (card < 32) {
    fresh = tally_[card] == 0;
    // Stops at 255: wrapping to 0 would make the card look new and count it twice.
    if (tally_[card] < UINT8_MAX) ++tally_[card];
  } else {
    fresh = true;
    for (int i = 0; i < otherCount_; ++i)
      if (others_[i] == card) fresh = false;
    if (fresh && otherCount_ < kCardOpenRecords) others_[otherCount_++] = card;
  }
  if (fresh) ++cards_;
  return fresh;
}

// True only when the walk over the live card records visits none.
bool sessionMayEnd() {
  bool any = false;
  forEachLiveCardRecord([&any](const CardOpenView&) { any = true; });
  return !any;
}

// Fills the row as far as the facts reach: nothing without an opened process, just the card while
// the program is unknown, otherwise all three texts.
RowTexts rowTexts(const RowFacts& f) {
  RowTexts row;
  if (!f.processOpened) return row;
  row.card = std::to_string(f.card);
  if (!f.programKnown) return row;
  row.title = f.windowFound ? f.windowTitle : kNoWindow;
  row.program = programFileName(f.programPath);
  return row;
}

// The colon covers drive-relative paths, so "C:app.exe" gives "app.exe". A path ending in a
// separator gives an empty name.
std::string programFileName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Writes at most two message numbers, clients before cards, and returns how many. The comparison
// is signed, so a negative previous count is below any current one and reports a rise.
int counterNotifications(int32_t previousClients, uint16_t clients, int32_t previousCards,
                         uint16_t cards, int msgs[2]) {
  int n = 0;
  if (previousClients < clients) msgs[n++] = kMsgClientsRose;
  else if (previousClients > clients) msgs[n++] = kMsgClientsFell;
  if (previousCards < cards) msgs[n++] = kMsgCardsRose;
  else if (previousCards > cards) msgs[n++] = kMsgCardsFell;
  return n;
}

// The ellipsis counts towards max: "abcdefg" with max 5 becomes "abcd…". Lengths are in UTF-16
// units, not characters.
std::u16string fitText(const std::u16string& text, size_t max) {
  if (text.size() <= max) return text;
  if (max == 0) return std::u16string();
  size_t n = max - 1;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;  // keep pairs whole
  return text.substr(0, n) + u'\u2026';
}

// The count line takes precedence and the caption gets what is left: with max 20, a line of 5 and
// a break of 1, it has 14 units. With no room left, the caption and break are dropped.
std::u16string fitTrayTip(const std::u16string& caption, const std::u16string& countLine,
                          const std::u16string& lineBreak, size_t max) {
  const std::u16string line = fitText(countLine, max);
  if (line.size() + lineBreak.size() >= max) return line;
  const size_t room = max - line.size() - lineBreak.size();
  return fitText(caption, room) + lineBreak + line;
}

std::string trayCountLine(uint16_t clients, const std::string& text) {
  return std::to_string(static_cast<int16_t>(clients)) + " " + text;
}

// Returns the number of newly resumed sessions once the count settles, else 0. If
// kResumeNoticeRefreshes is above 2, counts of 2, 5 and 5 return 0, 0 and 5, giving one notice
// instead of two.
uint32_t ResumeNotice::update(uint32_t resumedSessions) {
  if (resumedSessions < seen_) announced_ = 0;  // a server started anew in this process counts from 0
  const bool rose = resumedSessions != seen_;
  seen_ = resumedSessions;
  if (resumedSessions <= announced_) {
    announced_ = resumedSessions;
    rising_ = 0;
    return 0;
  }
  // An unchanged count ends the wait at once. The limit on rises makes sure a count that keeps
  // growing is still announced.
  if (rose && ++rising_ < kResumeNoticeRefreshes) return 0;  // more are still coming in
  const uint32_t programs = resumedSessions - announced_;
  announced_ = resumedSessions;
  rising_ = 0;
  return programs;
}

std::string resumeNoticeText(uint32_t programs, const std::string& msg32) {
  return std::to_string(programs) + " " + (msg32.empty() ? std::string(kResumedFallback) : msg32);
}

// A bad sequence yields U+FFFD and skips one byte, so decoding picks up again at the next one: E2
// 82 41 becomes two U+FFFD and then "A".
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < s.size();  // all its bytes are there
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80 for 0, as well as surrogates and values past U+10FFFF.
    // Testing ok first keeps an extra of -1 from indexing kLeast.
    if (ok && (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits over a surrogate pair: U+1F600 leaves F600, which gives D83D
      // and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += 1 + extra;
  }
  return out;
}

// Joins a valid surrogate pair into one code point before encoding. A surrogate without its
// partner becomes U+FFFD, so the output is always valid UTF-8.
std::string toUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A window larger than the reference overhangs both sides: width 300 over 100 starts 100 left of
// it.
Point centredOrigin(int refLeft, int refTop, int refWidth, int refHeight, int w, int h) {
  return {refLeft + (refWidth - w) / 2, refTop + (refHeight - h) / 2};
}

}  // namespace qiv::frontend
