// What the command-line client's commands (qivctl, tools/qivctl.cc) and the
// live capture program (qivextcap) share: how a failure is told, the login,
// and what a request's result means.
//
// A failure is one line: "<program>: what: detail" on stderr, or with --json
// {"error": "what: detail"} on stdout; while standard output carries a
// capture file (dump --pcapng -, record -) it goes to stderr in either form,
// so nothing but the file ever reaches stdout.
#pragma once

#include <cstdint>
#include <string>

#include "client/qivclient.h"

namespace qiv::ctl {

extern bool g_json;             // --json: one JSON object per line
extern const char* g_program;   // the messages' prefix: "qivctl", "qivextcap"
extern bool g_stdoutIsCapture;  // standard output carries a capture file

// Tells the failure; returns 1 (the exit status of a failure).
int fail(const char* what, const char* detail = nullptr);
// Tells bad arguments the same way; returns 2 (their exit status): nothing
// was asked of any server.
int badArgs(const char* what, const char* detail = nullptr);

// 0 once logged in, else fail()'s status.
int loginOrFail(client::Session& s, const client::LoginOptions& opt = client::LoginOptions());

// The session's last error text (the device library's, kSubtypeLastErrorText).
std::string lastErrorText(client::Session& s);
// What a result other than 1 means: the server's own meaning for the codes it
// writes itself, else the device library's last error text.
std::string resultText(client::Session& s, int32_t r);

}  // namespace qiv::ctl
