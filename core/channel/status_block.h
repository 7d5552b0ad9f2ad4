// The status block: a read-only copy of the server's books for tools, in a
// named mapping "QIVSERVER_STATUS" beside the login channel. A publisher
// thread rewrites it whole when the books change; a sequence number that is
// odd while it is written lets a reader take a copy that is never torn
// (`seq`; the client library's readStatus does it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv {

constexpr const char* kStatusBlockName = "QIVSERVER_STATUS";
constexpr uint32_t kStatusMagic = 0x53564951;  // "QIVS"
constexpr uint32_t kStatusVersion = 3;  // 2: the resumed sessions at the end; 3: records and filters
constexpr int kStatusSessions = 256;
constexpr int kStatusCards = 256;
constexpr int kStatusStreams = 100;
constexpr int kStatusSubscriptions = 256;
constexpr int kStatusGifts = 1024;

struct StatusCardRecord {
  uint32_t clientPid;
  uint16_t card;
  // Streams of the card (registered at its open) that this client has no
  // subscription to: the open answered 1, but the subscriber table had no
  // room for them. 0 normally.
  uint16_t unsubscribed;
};
struct StatusStream {
  uint16_t index;  // position in the stream table
  uint16_t card;
  uint16_t port;
  uint16_t reserved;
  uint32_t kind;
  uint32_t subscriberCount;  // subscriptions that exist now
  uint32_t startedCount;     // of which started
};
struct StatusSubscription {
  uint32_t clientPid;
  uint16_t stream;  // position in the stream table
  uint16_t card;
  uint16_t port;
  uint16_t started;  // 1 while started
  uint32_t kind;
  int32_t count;     // unread records
  int32_t capacity;  // ring size in records (0: the event-only stream)
  uint32_t lostCount;
};

// Little-endian, naturally aligned, fixed size.
struct StatusBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t seq;  // odd while the publisher writes
  uint32_t serverPid;
  uint32_t sessionCount;
  uint32_t cardRecordCount;
  uint32_t streamCount;
  uint32_t subscriptionCount;
  uint16_t cardOpenCount[16];
  uint32_t sessions[kStatusSessions];
  StatusCardRecord cards[kStatusCards];
  StatusStream streams[kStatusStreams];
  StatusSubscription subscriptions[kStatusSubscriptions];
  // Events given to the server and still open there, by giver.
  uint32_t giftCount;
  uint32_t reserved;
  uint32_t giftGivers[kStatusGifts];  // the giver's process id of each
  // Version 2. Sessions that told this server they resumed after the server
  // they were logged in to went away, since it started; and which of the
  // sessions above did (1 for sessions[i]). A version-1 block has 0 here.
  uint32_t resumedSessions;
  uint32_t reserved2;
  uint8_t sessionResumed[kStatusSessions];
  // Version 3. Per streams[i]: the records its thread handed to the
  // fan-out since the stream was registered (its rate is the stream's).
  // Per subscriptions[i]: the records its filters kept out of its ring
  // since it was started, and its filter list: the entries (0: none) with
  // bit 7 set for a reject list. An older block has 0 here.
  uint64_t streamRecords[kStatusStreams];
  uint64_t subscriptionFiltered[kStatusSubscriptions];
  uint8_t subscriptionFilters[kStatusSubscriptions];
};
constexpr uint8_t kStatusFilterReject = 0x80;  // subscriptionFilters: a reject list

// Fields are only ever added at the end: readers of the first 16408 bytes
// (older qivctl, older panels) still read a valid block, and those of the
// first 16672 (version 2) too. The whole block stays
// within the five pages an older server's block takes, so a newer reader can
// open an older server's block on Windows, where a mapping never grows.
static_assert(offsetof(StatusBlock, subscriptions) == 5136);
static_assert(offsetof(StatusBlock, giftCount) == 12304);
static_assert(offsetof(StatusBlock, resumedSessions) == 16408);
static_assert(offsetof(StatusBlock, streamRecords) == 16672);
static_assert(offsetof(StatusBlock, subscriptionFiltered) == 17472);
static_assert(offsetof(StatusBlock, subscriptionFilters) == 19520);
static_assert(sizeof(StatusBlock) == 19776);
static_assert(sizeof(StatusBlock) <= 5 * 4096);

}  // namespace qiv
