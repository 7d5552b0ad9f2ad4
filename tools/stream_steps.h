// The steps of a client that reads a card's streams, shared by qivctl's dump
// and record and by qivextcap: find a kind's stream operations and records in
// the family tables, open the card, give a stream its ring, attach the event
// and start it, say why a start was refused, stop and close again; the
// latency budget and the filters a reader asks for (--budget-us, --filter).
//
// Every step that fails tells the failure (ctl::fail) and ends the session,
// and returns fail()'s status; 0 when it went through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/dump_records.h"
#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "core/streams/record_filter.h"
#include "port/port.h"

namespace qiv::ctl {

// One stream of a card that the client reads.
struct DumpStream {
  uint16_t port;
  uint32_t kind;
  uint16_t setEvent = 0, start = 0, stop = 0, read = 0;
  uint32_t recordSize = 0;
  uint32_t presenceAt = 4;
  cli::SequenceGaps gaps;  // a resume starts the stream's numbers again: no gap
  // The client keeps out itself what does not pass: a server without
  // filters, or an on-demand stream whose filters were set after its start.
  bool filterHere = false;
};

// What a reader asks of the server for each of its streams besides the ring
// (--budget-us, --filter, --reject).
struct StreamOptions {
  unsigned long budgetUs = 0;          // the latency budget (0: none)
  std::vector<filter::Entry> filters;  // an accept list (reject: a reject list); none: every record
  bool reject = false;
  uint32_t mode() const { return reject ? filter::kReject : filter::kAccept; }
  // The plain rule, for a stream whose server has no filters (d.filterHere).
  bool passes(const uint8_t* record) const {
    return filter::passes(filters.data(), static_cast<uint32_t>(filters.size()), mode(), record);
  }
};

// Takes argv[*i] (and its value) when it is one of the options above: 0,
// with *i on the last word taken; -1 when it is none of them; else fail()'s
// status.
int parseStreamOption(int argc, char** argv, int* i, StreamOptions* o);

// Gives the stream the latency budget and the filters asked for. A server
// without filters gets a warning, and d.filterHere is set: the caller keeps
// out what does not pass.
int setBudgetAndFilters(client::Session& s, uint16_t card, const StreamOptions& o, DumpStream& d);

// Finds a family's subtypes for the stream operations from its table, and
// the kind's record size and presence field. False: a kind without records.
bool describeStream(DumpStream* d);

// One stream request (the kind's family, `subtype`) for (card, d.port);
// *ok: the server answered.
int32_t streamRequest(client::Session& s, uint16_t card, const DumpStream& d, uint16_t subtype, bool* ok);

// Records this client's rings on the card have dropped, as the server's
// books have them (0 when the status block can't be read).
uint64_t lostOnCard(uint16_t card);

// Why a stream of a card this client opened answered 5 to its attach or
// start: the card has no such stream, or the server had no subscription
// place left for this client when it opened the card ("" when neither).
std::string whyNotOpen(uint16_t card, uint16_t port, uint32_t kind);

// Opens the card for a logged-in session; *r gets the open's result (1, or
// 29 when this client holds it open already).
int openCard(client::Session& s, uint16_t card, int32_t* r);

// Every data stream the card's model registers, from its device
// information. `r` holds the open's result, which stands when the request
// gets no answer.
void addModelStreams(client::Session& s, RequestBlock b, uint16_t card, int32_t r, std::vector<DumpStream>* streams);

// The card's model code (device information), 0 when it does not answer.
uint32_t cardModel(client::Session& s, uint16_t card);

// Asks for a ring of `ringRecords` records for the stream: a server that
// cannot give that many is a failure that says how many it would give; one
// without ring sizes only gets a warning.
int sizeDumpRing(client::Session& s, uint16_t card, unsigned long ringRecords, const DumpStream& d);

// Attaches the event and starts the stream.
int attachAndStart(client::Session& s, RequestBlock b, uint16_t card, DumpStream& d, port::Handle ev);

// describeStream, sizeDumpRing when ringRecords is not 0,
// setBudgetAndFilters when `o` asks for any, attachAndStart. An on-demand
// stream (kinds 7 and 21) has no subscription before its start: its ring,
// budget and filters are set right after it, and d.filterHere keeps out the
// records that came in between.
int startDumpStream(client::Session& s, RequestBlock b, uint16_t card, unsigned long ringRecords, DumpStream& d,
                    port::Handle ev, const StreamOptions* o = nullptr);

// Stops the streams and closes the card (the session goes on).
void stopAndClose(client::Session& s, RequestBlock b, uint16_t card, const std::vector<DumpStream>& streams);

}  // namespace qiv::ctl
