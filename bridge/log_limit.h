// Log lines that repeat, shown at most once per window of each kind. A kind
// is the line's words with every word that holds a digit (numbers, times,
// GUIDs, addresses) taken as the same word, so a stranger that fails its
// handshake twice a second makes one line per window, and the next line of
// that kind says how many were left out. The table of kinds is bounded
// (kMaxKinds): a new kind beyond it pushes out the one shown longest ago,
// after telling what of it was left out. Not thread-safe: its user locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qiv::bridge {

class RepeatLimiter {
 public:
  static constexpr size_t kMaxKinds = 64;
  explicit RepeatLimiter(uint64_t windowMs = 10000) : windowMs_(windowMs) {}

  // The lines to show for `line` seen at nowMs: none when it is left out;
  // else the line itself, with what was left out of its kind before it, and
  // any note of a kind pushed out of the table.
  std::vector<std::string> admit(const std::string& line, uint64_t nowMs);
  // A note for every kind with lines left out (the counts then start anew).
  std::vector<std::string> flush();

  static std::string kindOf(const std::string& line);

 private:
  struct Kind {
    std::string key;
    uint64_t shownMs = 0;
    uint64_t leftOut = 0;
    std::string last;  // the last line left out
  };
  static std::string note(const Kind& k);
  uint64_t windowMs_;
  std::vector<Kind> kinds_;
};

}  // namespace qiv::bridge
