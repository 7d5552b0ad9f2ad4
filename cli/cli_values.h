// Values on the command line and in JSON output, and the printing of a raw
// request's answer, shared by qivctl and qivctl-remote. A value outside its
// range is refused, never cut to fit.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/channel/request_block.h"

namespace qiv::cli {

inline std::string jsonString(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') { out += '\\'; out += static_cast<char>(*p); }
    else if (*p < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", *p); out += b; }
    else out += static_cast<char>(*p);
  }
  return out + "\"";
}

// A whole number written in `base` (0: decimal, 0x hex or 0 octal), at most
// max; anything else (empty, trailing characters, negative, too large) is
// refused.
inline bool parseUnsigned(const char* s, int base, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, base);
  if (end == s || *end != '\0' || errno == ERANGE || v > max) return false;
  *out = v;
  return true;
}

// The value of a field whose largest value is max (0xFF, 0xFFFF or
// 0xFFFFFFFF); a negative value down to -(max/2 + 1) is stored in two's
// complement.
inline bool parseFieldValue(const char* s, uint32_t max, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 0);
  if (end == s || *end != '\0' || errno == ERANGE) return false;
  if (v > static_cast<long long>(max) || v < -static_cast<long long>(max / 2) - 1) return false;
  *out = static_cast<uint32_t>(v) & max;
  return true;
}

// Prints the answer of one raw request as `qivctl call` does: the result, what
// a server code means (`meaning`, null for the device's codes) or the device's
// error text, and every byte of the argument area that differs between the
// block before and after (10000 bytes each). Returns call's exit status.
inline int printCallAnswer(bool json, int32_t r, const char* meaning, const std::string& text,
                           const uint8_t* before, const uint8_t* after) {
  std::string changed, changedJson;
  for (uint32_t off = kOffArgs; off < kRequestBlockSize; ++off) {
    if (before[off] == after[off]) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%u=%02x", changed.empty() ? "" : " ", off, after[off]);
    changed += buf;
    std::snprintf(buf, sizeof buf, "%s\"%u\":\"%02x\"", changedJson.empty() ? "" : ",", off, after[off]);
    changedJson += buf;
  }
  if (json) {
    std::printf("{\"result\":%d,\"error_text\":%s,\"error_source\":%s,\"changed\":{%s}}\n", r,
                jsonString(text.c_str()).c_str(), r == RES_OK ? "null" : meaning ? "\"server\"" : "\"device\"",
                changedJson.c_str());
  } else {
    std::printf("result %d\n", r);
    if (meaning) std::printf("server answered: %s\n", meaning);
    else if (r != RES_OK) std::printf("error text: %s\n", text.c_str());
    if (!changed.empty()) std::printf("changed bytes (offset=hex): %s\n", changed.c_str());
  }
  return r == RES_OK ? 0 : 3;
}

}  // namespace qiv::cli
