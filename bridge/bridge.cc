// The bridge's control loop (bridge.h): making its DDS entities, then one
// thread that wakes on a demand, a request or every kLoopMs and looks at each
// of its tables in turn; at the end it lets go of every session, stream and
// card it held, and of the DDS domain, before it returns.
#include "bridge/bridge.h"

#include <cstdarg>
#include <cstdio>

#include "bridge/platform.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

constexpr int kLoopMs = 100;         // the control loop looks at its tables this often
constexpr uint64_t kWatchMs = 250;   // and at its remote clients

}  // namespace

// Touches no DDS entity yet; that is left to start(), which can report an error. The link gets a
// plain pointer to the stream writers, so they must outlive it.
Bridge::Bridge(const BridgeOptions& opt) : opt_(opt) {
  books_ = new StatusBlock{};
  scratch_ = new StatusBlock{};
  writers_ = std::make_unique<StreamWriters>(opt_.host);
  link_ = std::make_unique<ServerLink>(writers_.get(), opt_.cardMask);
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  workerProgram_ = std::string(dir) + "qivbridge-session";
}

Bridge::~Bridge() {
  // The link goes first, since it holds a plain pointer to the writers.
  link_.reset();
  writers_.reset();
  // Holds when start() made a participant but run() did not finish, as run() sets it to 0.
  // Deleting the library handle takes every entity below it along.
  if (participant_ > 0) dds_delete(DDS_CYCLONEDDS_HANDLE);
  delete books_;
  delete scratch_;
}

void Bridge::log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "qivbridge: %s\n", line);
}

// On failure it returns with `why` set and leaves the entities made so far to the destructor. The
// handles are checked in groups, after all topics and again after all readers and writers.
bool Bridge::start(std::string* why) {
  if (!validHostName(opt_.host)) {
    *why = "host name '" + opt_.host + "' may hold only letters, digits, '.', '_' and '-' (1 to 63)";
    return false;
  }
  participant_ = makeParticipant(opt_.link, why);
  if (participant_ < 0) return false;
  hostTopic_ = makeTopic(participant_, Topic::Host);
  cardTopic_ = makeTopic(participant_, Topic::Card);
  booksTopic_ = makeTopic(participant_, Topic::Books);
  demandTopic_ = makeTopic(participant_, Topic::Demand);
  feedStateTopic_ = makeTopic(participant_, Topic::FeedState);
  recordsTopic_ = makeTopic(participant_, Topic::Records);
  requestTopic_ = makeTopic(participant_, Topic::Request);
  replyTopic_ = makeTopic(participant_, Topic::Reply);
  for (dds_entity_t t : {hostTopic_, cardTopic_, booksTopic_, demandTopic_, feedStateTopic_, recordsTopic_,
                         requestTopic_, replyTopic_}) {
    if (t < 0) {
      *why = std::string("cannot make a topic: ") + dds_strretcode(t);
      return false;
    }
  }
  // These six endpoints share the host's partition. Record and reply writers are made later, on
  // need, each in a partition of its stream or client.
  const std::string part = hostPartition(opt_.host);
  hostWriter_ = makeWriter(participant_, hostTopic_, Topic::Host, part);
  cardWriter_ = makeWriter(participant_, cardTopic_, Topic::Card, part);
  booksWriter_ = makeWriter(participant_, booksTopic_, Topic::Books, part);
  feedStateWriter_ = makeWriter(participant_, feedStateTopic_, Topic::FeedState, part);
  demandReader_ = makeReader(participant_, demandTopic_, Topic::Demand, part);
  requestReader_ = makeReader(participant_, requestTopic_, Topic::Request, part);
  for (dds_entity_t e : {hostWriter_, cardWriter_, booksWriter_, feedStateWriter_, demandReader_, requestReader_}) {
    if (e < 0) {
      *why = std::string("cannot make a reader or writer (does the permissions document allow this host?): ") +
             dds_strretcode(e);
      return false;
    }
  }
  waitset_ = dds_create_waitset(participant_);
  wake_ = dds_create_guardcondition(participant_);
  // With this mask the waitset in run() wakes for new samples and not for other status changes of
  // the readers.
  dds_set_status_mask(demandReader_, DDS_DATA_AVAILABLE_STATUS);
  dds_set_status_mask(requestReader_, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(waitset_, demandReader_, 1);
  dds_waitset_attach(waitset_, requestReader_, 2);
  if (!writers_->start() || !link_->start()) {
    *why = "cannot start the threads that talk to the server and write the streams";
    return false;
  }
  publishHost();
  return true;
}

void Bridge::run() {
  uint64_t lastWatch = 0;
  while (!stopRequested()) {
    dds_attach_t fired[4];
    dds_waitset_wait(waitset_, fired, 4, DDS_MSECS(kLoopMs));
    const uint64_t now = port::monotonicMs();
    followServer();
    if (now - lastWatch >= kWatchMs) {
      lastWatch = now;
      checkClients();
    }
    takeDemands();
    expireAbsent();
    forgetRefusals(false);
    takeRequests();
    tellReaders();
    reapClients(0);
    publishBooks(false);
  }
  log("stopping: releasing every stream, card and session held in the server");
  for (Client& c : clients_) releaseClient(c);
  reapClients(5000);
  link_->stop();  // stops the streams, closes the cards, ends the session
  writers_->stop();
  // Deleting the writers unregisters the host, its cards and books: readers
  // see them go at once.
  for (const auto& kw : writers_->dropAllBut({})) deleteEndpoint(kw.second);
  deleteEndpoint(hostWriter_);
  deleteEndpoint(cardWriter_);
  deleteEndpoint(booksWriter_);
  deleteEndpoint(feedStateWriter_);
  dds_delete(participant_);
  participant_ = 0;
  flushLibraryLog();
  // The domain too: no thread of the DDS library outlives the bridge.
  dds_delete(DDS_CYCLONEDDS_HANDLE);
}

}  // namespace qiv::bridge
