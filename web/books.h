// The server's books as qivweb shows them: a copy of the status block, the
// program name of each client, and ten minutes of history (records read per
// second by the live view, records delivered and lost per second by stream
// and by client).
// Everything here runs on the web server's one thread; nothing is shared.
// Invariants: `have` is true exactly when `status` holds a block read from a
// running server; the history holds at most kHistorySeconds samples per
// series and at most kMaxSeries series; a counter that went down (a
// subscription made anew, a restarted server) counts from 0 again, never
// as a negative rate.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/server_status.h"
#include "core/channel/status_block.h"

namespace qiv::web {

// One data stream of a card, as the status block names it.
struct StreamKey {
  uint16_t card = 0;
  uint16_t port = 0;
  uint32_t kind = 0;
  bool operator==(const StreamKey& o) const { return card == o.card && port == o.port && kind == o.kind; }
  bool operator<(const StreamKey& o) const {
    if (card != o.card) return card < o.card;
    if (port != o.port) return port < o.port;
    return kind < o.kind;
  }
};
std::string streamId(const StreamKey& k);  // "0/1/1": card/port/kind

// The program of a running process, for people and for a label: at most 15
// printable ASCII characters (others become '?'), "" when unknown.
std::string programOf(uint32_t pid);

// Who holds what, from one status block.
struct Books {
  bool have = false;
  uint32_t ownPid = 0;  // this program's own process (its live view is a client too)
  std::unique_ptr<StatusBlock> status = std::make_unique<StatusBlock>();
  std::map<uint32_t, std::string> programs;  // pid -> program, for the sessions of `status`

  // Reads the status block now; false (have = false) when no server runs.
  // Program names are looked up only for pids not seen in the last read.
  bool refresh();
  // Distinct cards that some client holds open.
  uint32_t cardsInUse() const;
  // Subscriptions of the stream that are started by a client other than
  // this program.
  uint32_t startedByOthers(const StreamKey& k) const;
  bool hasStream(const StreamKey& k) const;
  std::string program(uint32_t pid) const;
};

constexpr int kHistorySeconds = 600;
constexpr int kMaxSeries = 512;

enum class SeriesGroup { StreamRate = 0, StreamLost = 1, ClientLost = 2, StreamRecords = 3, ClientRecords = 4 };

struct Series {
  SeriesGroup group;
  std::string id;     // "rate:0/1/1", "lost:0/1/1", "client:1234", "records:0/1/1", "clientRecords:1234"
  std::string label;  // for people
  std::vector<double> values;  // kHistorySeconds, oldest first; NaN: not known
  bool present = false;        // its stream or client is there now
};

// Records the live view has read from a stream since it began reading it.
struct ReadCount {
  StreamKey key;
  uint64_t records;
};

class History {
 public:
  // One sample per second of wall time (unixSecond). Absent seconds (a
  // stall) are filled as not known. `books` may have no server.
  void sample(int64_t unixSecond, const Books& books, const std::vector<ReadCount>& reads);
  int64_t newestSecond() const { return newest_; }
  const std::vector<Series>& series() const { return series_; }
  // Series made since the history began that found no room.
  uint64_t droppedSeries() const { return dropped_; }
  // The values of the newest second, by series id (for the page's update).
  std::vector<std::pair<const Series*, double>> newest() const;

 private:
  Series* find(SeriesGroup g, const std::string& id, const std::string& label, bool make);
  void shift(int64_t seconds);  // moves every series on by that many seconds

  int64_t newest_ = 0;
  std::vector<Series> series_;
  uint64_t dropped_ = 0;
  bool primed_ = false;  // lost counts seen once: later ones are compared
  // Lost counts at the last sample, by (pid, card, port, kind).
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, uint32_t> lastLost_;
  std::map<StreamKey, uint64_t> lastRead_;
  // Records each stream handed out (status block version 3), by stream and
  // generation of the counts: the stream's table index with its key.
  std::map<std::pair<uint16_t, StreamKey>, uint64_t> lastDelivered_;
  // Records each subscription's filters kept out, by (pid, card, port, kind).
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, uint64_t> lastFiltered_;
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>, uint32_t> lastLostSeen_;
  bool primedRecords_ = false;  // record counts seen once: later ones are compared
};

}  // namespace qiv::web
