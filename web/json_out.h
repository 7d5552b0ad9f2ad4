// Writing JSON text for the page: strings escaped so that any byte sequence
// gives valid JSON (control characters, quotes and backslashes escaped;
// '<', '>' and '&' as \u escapes, so no text can close a script or be read
// as markup; well-formed UTF-8 kept, each byte of a malformed sequence
// written as U+FFFD), numbers that are never NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qiv::web {

// Bytes of the well-formed UTF-8 sequence at s[i] (2 to 4), 0 when there is none.
inline size_t utf8SequenceLength(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
    return 0;  // overlong, a surrogate, or beyond U+10FFFF
  return n;
}

inline void appendJsonString(std::string* out, const std::string& s) {
  *out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        *out += "\\ufffd";
      } else {
        out->append(s, i, n);
        i += n - 1;
      }
    } else if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      *out += b;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

inline std::string jsonString(const std::string& s) {
  std::string out;
  appendJsonString(&out, s);
  return out;
}

// A number, or null when it is not known (NaN or infinite).
inline std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char b[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(b, sizeof b, "%.0f", v);
  else std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace qiv::web
