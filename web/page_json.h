// The messages qivweb pushes to its page over the WebSocket, as JSON text:
//   {"type":"hello", ...}    once: the program's version and the panel's texts
//   {"type":"state", ...}    the server, the counters, clients, streams, subscriptions
//   {"type":"history", ...}  once: the last ten minutes of every series
//   {"type":"sample", ...}   every second: the newest value of every series
//   {"type":"rows", ...}     the newest records of the stream the page views
//   {"type":"view", ...}     what became of the page's choice of a stream
// Each is one complete JSON object; strings go through appendJsonString.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/books.h"
#include "web/live_view.h"

namespace qiv::web {

// The panel's texts in one language: message number and text.
struct LanguageTexts {
  std::string code;  // "en", "fr", "de"
  std::vector<std::pair<int, std::string>> texts;
};

std::string helloJson(const char* version, const std::vector<LanguageTexts>& languages);
std::string stateJson(const Books& books, const std::vector<ReadCount>& reads);
std::string historyJson(const History& h);
std::string sampleJson(const History& h);
// Rows of one stream after the index the page has already seen.
std::string rowsJson(const LiveStream& s);
// The answer to a view request: ok, or why not.
std::string viewJson(const StreamKey* key, const char* problem);

}  // namespace qiv::web
