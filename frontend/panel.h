// What the control panel decides, whichever toolkit draws it: the start-up
// checks and their order, the counters and rows of the client list, the
// notifications a refresh raises, the tray tip, the stop and the end of the
// desktop session. The front-ends (ui/ for Qt, winui/ for Win32) only ask
// the system and draw what these functions say. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/channel/card_books.h"
#include "core/streams/streams.h"
#include "port/port.h"

namespace qiv::frontend {

inline constexpr int kRefreshMs = 500;      // the refresh timer
inline constexpr int kNotifyMs = 2000;      // life time of the panel's pop-ups
inline constexpr int kNotifyAlpha = 200;    // their opacity
inline constexpr int kTrayTipMax = 127;     // characters of the tray tip
inline constexpr int kPanelWidth = 473;     // client area of the panel
inline constexpr int kPanelHeight = 328;
inline constexpr char kNoProcess[] = "???";
inline constexpr char kNoWindow[] = "? ? ?";

// ---- Start-up ---------------------------------------------------------------

// What the start-up asks of the rest of the process. The programs use the
// real services; tests script failures.
class StartupServices {
 public:
  virtual ~StartupServices() = default;
  virtual bool loadTexts() = 0;
  virtual bool openLanguage() = 0;
  virtual std::string msgText(int n) = 0;
  // True when another server process runs now; *pid gets its id (0 when unknown).
  virtual bool otherServerRunning(uint32_t* pid) = 0;
  // Binds the device library and starts the connection broker; *why says
  // what is missing on failure.
  virtual bool startBroker(std::string* why) = 0;
  virtual port::Handle createRunningMutex(bool* alreadyHeld) = 0;
  virtual bool startStatusPublisher() = 0;
  virtual void closeHandle(port::Handle h) = 0;
};

// The real services: the localisation library `textsLibrary` (a path or a
// bare file name), the device library beside the program, the server core.
class SystemStartup : public StartupServices {
 public:
  explicit SystemStartup(std::string textsLibrary) : textsLibrary_(std::move(textsLibrary)) {}
  bool loadTexts() override;
  bool openLanguage() override;
  std::string msgText(int n) override;
  bool otherServerRunning(uint32_t* pid) override;
  bool startBroker(std::string* why) override;
  port::Handle createRunningMutex(bool* alreadyHeld) override;
  bool startStatusPublisher() override;
  void closeHandle(port::Handle h) override;

 private:
  std::string textsLibrary_;
};

struct StartupResult {
  bool ok = false;
  // On failure: the message box's text and caption.
  std::string text;
  std::string caption;
  bool brokerStarted = false;
  port::Handle runningMutex = port::kNullHandle;  // once made (kept when a later step failed)
};

// The checks of the start-up, in their fixed order: texts library, language
// file, no other server, broker, running mutex, status block. Stops at the
// first failure. The caller then sets its captions, adds the tray icon,
// hides the panel, starts the timer and announces the start.
StartupResult runStartup(StartupServices& services);

// ---- The client list and the counters --------------------------------------

// Counts live records: every record is one client holding one card; cards
// are counted once each. Card numbers 0..31 are tallied in bytes that
// saturate; any other number is kept in a short list beside them.
class CardTally {
 public:
  // Counts one record; true when its card was not seen before.
  bool add(uint16_t card);
  uint16_t clientCount() const { return clients_; }
  uint16_t cardCount() const { return cards_; }

 private:
  uint8_t tally_[32] = {};
  uint16_t others_[kCardOpenRecords] = {};
  int otherCount_ = 0;
  uint16_t clients_ = 0;
  uint16_t cards_ = 0;
};

// Calls fn(const CardOpenView&) for every live record of the card-open table
// as it is now, in table order: skips holes and stops at the first free
// record. No lock: each record is read whole.
template <typename Fn>
void forEachLiveCardRecord(Fn fn) {
  for (int i = 0; i < kCardOpenRecords; ++i) {
    const CardOpenView rec = readCardRecord(i);
    if (rec.magic == SLOT_FREE) break;
    if (rec.magic == SLOT_HOLE) continue;
    fn(rec);
  }
}

// False while a client holds a card open: the desktop session must not end
// and the server must not stop then. Reads the table now.
bool sessionMayEnd();

// What the system told about one row's client.
struct RowFacts {
  uint16_t card = 0;
  bool processOpened = false;   // the process runs and may be looked at
  bool programKnown = false;    // its program file was read
  std::string programPath;
  bool windowFound = false;     // it has a top-level window
  std::string windowTitle;
};

// The three columns of a row: window title, program file name, card.
struct RowTexts {
  std::string title = kNoProcess;
  std::string program = kNoProcess;
  std::string card = kNoProcess;
};
RowTexts rowTexts(const RowFacts& facts);

// The last component of a program path: the text after the last '\\', '/'
// or ':' ("C:\\apps\\x.exe" and "/usr/bin/x" give "x.exe" and "x").
std::string programFileName(const std::string& path);

// The notifications one refresh raises, as message numbers: the client
// counter's first, then the card counter's; at most one each. Returns how
// many were written into msgs.
int counterNotifications(int32_t previousClients, uint16_t clients, int32_t previousCards,
                         uint16_t cards, int msgs[2]);

// ---- Sessions that resumed after a restart -------------------------------

// Client programs whose session resumed here after the server before this
// one went away come in a burst: one pop-up says how many. A refresh
// announces the sessions that resumed since the last pop-up once the count
// stopped rising for one refresh, or after kResumeNoticeRefreshes refreshes
// of rising, so a steady trickle is told too.
inline constexpr int kResumeNoticeRefreshes = 4;
class ResumeNotice {
 public:
  // Called at every refresh with the server's count of sessions that
  // resumed since it started; the number of programs to announce now (0: none).
  uint32_t update(uint32_t resumedSessions);

 private:
  uint32_t announced_ = 0;  // the count the pop-ups so far covered
  uint32_t seen_ = 0;       // the count at the last refresh
  int rising_ = 0;          // refreshes since the first resume not yet announced
};

// The pop-up's text: the number, a blank and message 32, or, from a
// language file that lacks message 32, kResumedFallback.
std::string resumeNoticeText(uint32_t programs, const std::string& msg32);

// The stop is offered only while nothing is open.
inline bool stopEnabled(uint16_t clients, uint16_t cards) { return clients == 0 && cards == 0; }

// After a Yes to the stop question: the stop goes ahead only when still
// nothing is open (a client may have opened a card while it stood).
inline bool stopGoesAhead(bool answeredNo, bool mayEnd) { return !answeredNo && mayEnd; }

// ---- Texts fitted to their places ---------------------------------------

// A UTF-16 text cut to at most max units, ending in an ellipsis when cut;
// never splits a surrogate pair.
std::u16string fitText(const std::u16string& text, size_t max);

// The tray tip: the caption, a line break, then the count line, in at most
// max units. The count line is kept whole and the caption shortened when
// both do not fit; a count line that alone is too long is cut.
std::u16string fitTrayTip(const std::u16string& caption, const std::u16string& countLine,
                          const std::u16string& lineBreak, size_t max = kTrayTipMax);

// The count line of the tray tip: the client count as a signed 16-bit
// number, a blank and message 24.
std::string trayCountLine(uint16_t clients, const std::string& text);

// UTF-8 and UTF-16 conversions (malformed input becomes U+FFFD).
std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& utf16);

// Where a window of size w x h goes centred on a reference rectangle; each
// division rounds toward zero.
struct Point {
  int x;
  int y;
};
Point centredOrigin(int refLeft, int refTop, int refWidth, int refHeight, int w, int h);

}  // namespace qiv::frontend
