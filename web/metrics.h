// /metrics: the server's books in Prometheus's text exposition format
// (version 0.0.4). Every family has HELP and TYPE lines; counters end in
// _total; label values are escaped as the format wants. Labels take only
// bounded values: card (0 to 15), port, kind, and per subscription the pid
// and program of a client that holds one now (at most 256 at once, and a
// series goes with its subscription). One series per label set: two
// subscriptions of one process to one stream (two sessions) are summed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/books.h"

namespace qiv::web {

// What qivweb itself counts, beside the server's books.
struct WebCounts {
  uint64_t failedLogins = 0;     // refused credentials, since start
  uint64_t limitedLogins = 0;    // requests refused by the login rate limit, since start
  uint32_t pages = 0;            // page connections (WebSockets) open now
  std::vector<ReadCount> reads;  // the live view's records per stream
};

std::string renderMetrics(const Books& books, const WebCounts& web);

// A label value escaped for the text format: backslash, double quote and
// line feed.
std::string promLabelValue(const std::string& v);

}  // namespace qiv::web
