// Parsing the typed values of a raw request (call_fields.h).
#include "cli/call_fields.h"

#include <cstring>
#include <string>

#include "cli/cli_values.h"
#include "core/channel/request_block.h"

namespace qiv::cli {

const char* parseCallField(const char* arg, CallField* out) {
  const std::string a = arg;
  size_t colon = a.find(':'), eq = a.find('=');
  // Both searches take the first match, so a str value may itself hold a colon or an equals sign.
  if (colon == std::string::npos || eq == std::string::npos || eq < colon)
    return "bad argument (want TYPE:OFFSET=VALUE)";
  const std::string t = a.substr(0, colon), v = a.substr(eq + 1);
  // For str the width counts the terminating NUL, so an empty value is one byte; an unknown type
  // gets width 0, which the next check refuses.
  size_t width = t == "u8" ? 1 : t == "u16" ? 2 : t == "u32" ? 4 : t == "str" ? v.size() + 1 : 0;
  unsigned long off = 0;
  // The field must lie wholly in the argument area.
  if (width == 0 || !parseUnsigned(a.substr(colon + 1, eq - colon - 1).c_str(), 0, kRequestBlockSize, &off) ||
      off < kOffArgs || width > kRequestBlockSize - off)
    return "bad argument (type u8, u16, u32 or str; offset 524 to 9999)";
  // Set before the value is parsed, so a refused number leaves *out partly filled.
  out->offset = static_cast<uint32_t>(off);
  if (t == "str") {
    out->bytes.assign(v.c_str(), v.c_str() + width);
  } else {
    uint32_t value = 0;
    if (!parseFieldValue(v.c_str(), width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF, &value))
      return "bad argument value (too large or not a number)";
    out->bytes.resize(width);
    // Copies the low bytes: -1 as u16 arrives as 0xFFFF and gives FF FF.
    std::memcpy(out->bytes.data(), &value, width);
  }
  return nullptr;
}

}  // namespace qiv::cli
