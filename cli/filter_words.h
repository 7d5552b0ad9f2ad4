// A filter entry as the command line writes it: OFFSET:WIDTH:MASK=VALUE (the
// masked field equal to VALUE) or OFFSET:WIDTH:MASK!=VALUE (not equal); each
// number decimal, or hexadecimal with 0x. Shared by the programs that take
// --filter (qivctl dump, qivctl record).
//
// Invariant: an entry that parses is also one the server's check takes for a
// record of at least OFFSET + WIDTH bytes (width, mask and value checked
// here the same way); the offset against the record is the server's to judge.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/streams/record_filter.h"

namespace qiv::cli {

// Parses `words` into *e; nullptr, or why it is refused.
inline const char* parseFilterWords(const char* words, qiv::filter::Entry* e) {
  const char* eq = std::strchr(words, '=');
  if (eq == nullptr || eq == words) return "expected OFFSET:WIDTH:MASK=VALUE or OFFSET:WIDTH:MASK!=VALUE";
  const bool notEqual = eq[-1] == '!';
  const std::string head(words, static_cast<size_t>((notEqual ? eq - 1 : eq) - words));
  auto number = [](const char* s, unsigned long max, unsigned long* out) {
    if (*s == '\0' || *s == '-' || *s == '+') return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 0);
    if (end == s || *end != '\0' || v > max) return false;
    *out = v;
    return true;
  };
  const size_t c1 = head.find(':');
  const size_t c2 = c1 == std::string::npos ? std::string::npos : head.find(':', c1 + 1);
  if (c2 == std::string::npos || head.find(':', c2 + 1) != std::string::npos)
    return "expected OFFSET:WIDTH:MASK before the = or !=";
  unsigned long offset, width, mask, value;
  if (!number(head.substr(0, c1).c_str(), 0xFFFF, &offset)) return "bad OFFSET (0 to 65535)";
  if (!number(head.substr(c1 + 1, c2 - c1 - 1).c_str(), 4, &width) || (width != 1 && width != 2 && width != 4))
    return "bad WIDTH (1, 2 or 4)";
  if (!number(head.substr(c2 + 1).c_str(), 0xFFFFFFFFul, &mask)) return "bad MASK";
  if (!number(eq + 1, 0xFFFFFFFFul, &value)) return "bad VALUE";
  e->offset = static_cast<uint16_t>(offset);
  e->width = static_cast<uint8_t>(width);
  e->op = notEqual ? qiv::filter::kNotEqual : qiv::filter::kEqual;
  e->mask = static_cast<uint32_t>(mask);
  e->value = static_cast<uint32_t>(value);
  if ((e->mask & ~qiv::filter::widthMask(e->width)) != 0) return "MASK has bits beyond WIDTH bytes";
  if ((e->value & ~e->mask) != 0) return "VALUE has bits outside MASK";
  return nullptr;
}

}  // namespace qiv::cli
