// The failure line, the login and the meaning of results (ctl_common.h).
#include "tools/ctl_common.h"

#include <cstdio>
#include <cstring>

#include "cli/cli_values.h"
#include "core/channel/request_block.h"

namespace qiv::ctl {

// Turns a failure into one printed line and an exit status the caller can return directly. The
// globals steer every such line, so set them before anything can fail. A result's meaning is
// looked up locally first; only a code without one costs another request.
bool g_json = false;
const char* g_program = "qivctl";
bool g_stdoutIsCapture = false;

int fail(const char* what, const char* detail) {
  const std::string text = detail ? std::string(what) + ": " + detail : std::string(what);
  if (g_json) std::fprintf(g_stdoutIsCapture ? stderr : stdout, "{\"error\":%s}\n", cli::jsonString(text.c_str()).c_str());
  else std::fprintf(stderr, "%s: %s\n", g_program, text.c_str());
  return 1;
}

int badArgs(const char* what, const char* detail) {
  fail(what, detail);
  return 2;
}

int loginOrFail(client::Session& s, const client::LoginOptions& opt) {
  client::Status st = s.login(opt);
  if (st == client::Status::Ok) return 0;
  return fail("login failed", client::statusText(st));
}

// Reuses the session's request block, so copy any earlier answer out first, as cmdCall does. A
// failed request gives an empty string.
std::string lastErrorText(client::Session& s) {
  RequestBlock b = s.block();
  b.setResult(1);
  int32_t r;
  if (s.request(kTypeCardManagement, kSubtypeLastErrorText, &r) != client::Status::Ok) return "";
  char text[kErrorTextSize];
  std::memcpy(text, b.at(kOffErrorText), sizeof text);
  // Text filling the whole field would otherwise have no terminator; its last byte is given up.
  text[sizeof text - 1] = '\0';
  return text;
}

std::string resultText(client::Session& s, int32_t r) {
  if (const char* meaning = serverResultText(r)) return meaning;
  return lastErrorText(s);
}

}  // namespace qiv::ctl
