// Repeated log lines, at most once per window of each kind (log_limit.h).
#include "bridge/log_limit.h"

#include <cctype>

namespace qiv::bridge {

// Reduces each line to a key in which a run of letters, digits and colons that holds a digit
// becomes #, so "peer 10:22 failed" gives "peer # failed". admit() scans kinds_ for that key: a
// match inside the window is only counted, while a later match or an eviction gives out the
// pending count through note(). flush() hands out the counts that would otherwise wait for the
// next line of their kind.
std::string RepeatLimiter::kindOf(const std::string& line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (!std::isalnum(static_cast<unsigned char>(line[i]))) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == ':')) {
      digit |= std::isdigit(static_cast<unsigned char>(line[end])) != 0;
      ++end;
    }
    out += digit ? std::string("#") : line.substr(i, end - i);
    i = end;
  }
  return out;
}

std::string RepeatLimiter::note(const Kind& k) {
  return "(" + std::to_string(k.leftOut) + " more like this left out: " + k.last + ")";
}

std::vector<std::string> RepeatLimiter::admit(const std::string& line, uint64_t nowMs) {
  std::vector<std::string> out;
  const std::string key = kindOf(line);
  for (Kind& k : kinds_) {
    if (k.key != key) continue;
    // The window runs from the last line shown: with 10000 ms and a line shown at 5000, one at
    // 14999 is left out, one at 15000 is shown.
    if (nowMs - k.shownMs < windowMs_) {
      ++k.leftOut;
      k.last = line;
      return out;
    }
    if (k.leftOut > 0) out.push_back(note(k));
    out.push_back(line);
    k.leftOut = 0;
    k.shownMs = nowMs;
    return out;
  }
  if (kinds_.size() >= kMaxKinds) {
    size_t oldest = 0;
    for (size_t i = 1; i < kinds_.size(); ++i)
      if (kinds_[i].shownMs < kinds_[oldest].shownMs) oldest = i;
    if (kinds_[oldest].leftOut > 0) out.push_back(note(kinds_[oldest]));
    kinds_.erase(kinds_.begin() + static_cast<long>(oldest));
  }
  Kind k;
  k.key = key;
  k.shownMs = nowMs;
  kinds_.push_back(k);
  out.push_back(line);
  return out;
}

std::vector<std::string> RepeatLimiter::flush() {
  std::vector<std::string> out;
  for (Kind& k : kinds_) {
    if (k.leftOut == 0) continue;
    out.push_back(note(k));
    k.leftOut = 0;
  }
  return out;
}

}  // namespace qiv::bridge
