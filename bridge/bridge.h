// qivbridge: serves the local server's cards to other machines over DDS.
//
// The bridge is a client of the local server like any other (the client
// library; its ServerLink) and one DDS participant. Its control loop, on one
// thread, owns every table below: it publishes the host, its cards and the
// server's books, turns the remote readers' demands into the set of streams
// the link serves (each started for its first reader and stopped after its
// last), gives every remote client a server session of its own (a worker
// process), and tells readers what becomes of their demands. The link and
// the remote sessions run on threads of their own and are only asked to
// stop; the loop reaps sessions when they have ended, so no slow device call
// holds it up. The stream writers (stream_writers.h) are the link's sink.
//
// One file per job: bridge.cc the loop, its start and its end;
// bridge_host.cc the host, cards and books; bridge_demands.cc the demands and
// the streams they want; bridge_clients.cc the remote clients.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dds_link.h"
#include "bridge/remote_request.h"
#include "bridge/remote_session.h"
#include "bridge/server_link.h"
#include "bridge/stream_writers.h"
#include "client/server_status.h"

namespace qiv::bridge {

// Tables of the bridge, each bounded: a flood of demands or of clients is
// refused beyond them.
constexpr size_t kMaxDemands = 256;       // remote readers' demands, all streams
constexpr size_t kMaxDemandsPerReader = 16;
constexpr size_t kMaxClients = 32;        // remote clients with a session

struct BridgeOptions {
  LinkOptions link;
  std::string host;        // the name to publish under
  uint16_t cardMask = 0xFFFF;  // bit n: the bridge may serve card n
};

class Bridge {
 public:
  explicit Bridge(const BridgeOptions& opt);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The participant, topics, readers and writers; false with *why.
  bool start(std::string* why);
  // Serves until stopRequested(), then lets go of everything it held.
  void run();

 private:
  struct Demand {
    dds_instance_handle_t instance = 0;
    StreamKey key;
    std::string reader;
    uint32_t holdMs = 0;         // how long it is kept while its reader is out of reach
    uint64_t absentSinceMs = 0;  // 0 while its writer is there; else since when it is not
    bool refused = false;        // told once; kept until the reader lets go
    bool toldGone = false;
    uint64_t toldEpoch = 0;
  };
  // A refusal of a demand that was not kept: its FeedState stays out for a
  // while, so a reader whose FeedState reader the bridge had not yet matched
  // when it refused still gets it (durable), then it is unregistered.
  struct Refusal {
    StreamKey key;
    std::string reader;
    uint64_t sinceMs = 0;
  };
  static constexpr size_t kMaxRefusals = 256;     // at most this many refusals kept out at once
  static constexpr uint64_t kRefusalKeepMs = 5000;

  struct Client {
    std::string id;
    dds_instance_handle_t instance = 0;
    dds_instance_handle_t publication = 0;
    dds_entity_t replyWriter = 0;
    std::unique_ptr<RemoteSession> session;
    bool stopping = false;
  };

  static constexpr int kTakeBatch = 32;  // samples taken from a reader at once

  // The server, through the link (bridge_host.cc).
  void followServer();
  void publishHost();
  void publishCards();
  void disposeCards();
  void publishBooks(bool force);
  // Demands and feeds (bridge_demands.cc).
  void takeDemands();
  void addDemand(dds_instance_handle_t instance, const qivdds_Demand& d, dds_instance_handle_t publication);
  void dropDemand(dds_instance_handle_t instance);
  void absentDemand(dds_instance_handle_t instance);
  void expireAbsent();
  void forgetRefusals(bool all);
  void refuseAndForget(const StreamKey& key, const std::string& reader, int32_t result, const std::string& text);
  void tellDemand(Demand& d, uint32_t state, int32_t result, const std::string& text, uint64_t epoch);
  void updateWanted();
  void tellReaders();
  // Remote clients (bridge_clients.cc).
  void takeRequests();
  void answer(dds_entity_t writer, const std::string& client, uint64_t id, const RemoteAnswer& a);
  void checkClients();
  void releaseClient(Client& c);
  Client* clientOf(const std::string& id);
  void reapClients(int waitMs);
  void log(const char* fmt, ...);

  BridgeOptions opt_;
  dds_entity_t participant_ = 0;
  dds_entity_t hostTopic_ = 0, cardTopic_ = 0, booksTopic_ = 0, demandTopic_ = 0, feedStateTopic_ = 0,
               recordsTopic_ = 0, requestTopic_ = 0, replyTopic_ = 0;
  dds_entity_t hostWriter_ = 0, cardWriter_ = 0, booksWriter_ = 0, feedStateWriter_ = 0;
  dds_entity_t demandReader_ = 0, requestReader_ = 0;
  dds_entity_t waitset_ = 0, wake_ = 0;

  std::unique_ptr<StreamWriters> writers_;
  std::unique_ptr<ServerLink> link_;
  bool up_ = false;          // as last published
  uint32_t serverPid_ = 0;
  uint64_t logins_ = 0;      // the link's logins seen
  uint16_t cardsPublished_ = 0;  // bit n: a CardInfo of card n is out
  StatusBlock* books_ = nullptr;     // the last books published
  StatusBlock* scratch_ = nullptr;
  uint64_t lastBooksMs_ = 0;
  std::string workerProgram_;

  std::vector<Demand> demands_;
  std::vector<Refusal> refusals_;  // oldest first
  std::vector<Client> clients_;
  uint64_t lastFloodLogMs_ = 0;
};

}  // namespace qiv::bridge
