// Device requests of remote clients, served on a session of the local server
// that belongs to the remote client alone. A request is checked whole before
// anything is written into the block: its type, and that every piece lies in
// the argument area (524 to 9999) and that all of them together fit in it.
// The answer carries the server's result, what it means, and the runs of the
// argument area that the answer changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/qivclient.h"

namespace qiv::bridge {

// Bytes at an offset of the request block.
struct BlockPiece {
  uint16_t offset = 0;
  std::vector<uint8_t> bytes;
};

// At most this many pieces in a request or an answer.
constexpr size_t kMaxPieces = 64;

// Null when the request may be sent; otherwise why it may not. Nothing of
// the block is touched either way.
const char* checkRemoteRequest(uint16_t type, uint16_t subtype, const std::vector<BlockPiece>& pieces);

// The runs of the argument area where `after` differs from `before`, at most
// kMaxPieces: when there are more, the last one reaches over the rest (its
// bytes are the answer's, changed or not).
std::vector<BlockPiece> changedPieces(const uint8_t* before, const uint8_t* after);

// What a result other than 1 means: the server's own meaning for the codes it
// writes itself, else the device library's last error text of the session
// (type 0 subtype 13).
std::string resultWords(client::Session& s, int32_t result);

enum class ReplyStatus : uint32_t { Answered = 1, Refused = 2, ServerGone = 3, Busy = 4 };

struct RemoteAnswer {
  ReplyStatus status = ReplyStatus::Refused;
  int32_t result = 0;
  std::string text;                 // the meaning of result, or why it was refused
  std::vector<BlockPiece> written;  // what the answer changed
};

// Checks the request, zeroes the argument area, writes the pieces, sends the
// request on `s` (logging in first when it is not) and collects the answer.
RemoteAnswer serveRemoteRequest(client::Session& s, uint16_t type, uint16_t subtype,
                                const std::vector<BlockPiece>& pieces, int timeoutMs);

}  // namespace qiv::bridge

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "port/thread_annotations.h"

namespace qiv::bridge {

// One request of a remote client, as queued and as sent to its worker.
struct QueuedRequest {
  uint64_t id = 0;
  uint16_t type = 0, subtype = 0;
  std::vector<BlockPiece> pieces;
};

// Frames between the bridge and a session worker: a u32 length, then the
// payload, little-endian. A frame is at most kMaxFrame bytes; a decoder
// refuses anything that does not hold exactly what it says.
constexpr uint32_t kMaxFrame = 64 * 1024;
std::vector<uint8_t> encodeRequest(const QueuedRequest& q);
bool decodeRequest(const uint8_t* p, size_t n, QueuedRequest* q);
std::vector<uint8_t> encodeAnswer(uint64_t id, const RemoteAnswer& a);
bool decodeAnswer(const uint8_t* p, size_t n, uint64_t* id, RemoteAnswer* a);

// The worker: serves the frames of its standard input on a session of its
// own until the input ends, then ends the session. Returns the exit status.
int runSessionWorker();

// The server session of one remote client. The server knows a client by its
// process, so each remote client's session lives in a worker process of its
// own (`qivbridge-session`); when the client goes, the worker's
// input is closed and the worker ends its session, as a local client that
// ends. A thread of the bridge hands the worker the client's requests one
// at a time, in order. A client that sends more than kQueuedRequests before
// the first is answered gets "busy" for the rest: a device call that takes
// long holds up that client alone.
class RemoteSession {
 public:
  using Queued = QueuedRequest;
  using Answer = std::function<void(uint64_t id, const RemoteAnswer&)>;
  static constexpr size_t kQueuedRequests = 8;

  RemoteSession(std::string workerProgram, Answer answer);
  ~RemoteSession();  // stop()
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  bool start();
  // False when the queue is full (the caller answers "busy").
  bool submit(Queued q);
  // Ends the worker (and so the server session) once the request being
  // served has its answer; requests still queued are dropped.
  void stop();
  // The same without waiting; done() says when the thread has ended.
  void requestStop();
  bool done() const { return done_.load(std::memory_order_acquire); }
  // True once a request found the server gone: the session is of no use.
  bool serverGone() const { return gone_.load(std::memory_order_acquire); }
  bool loggedIn() const { return loggedIn_.load(std::memory_order_acquire); }
  // Kills the worker (a device call that never returns must not keep the
  // bridge from ending); the thread then ends at once.
  void killWorker();

 private:
  void run();

  const std::string program_;
  std::atomic<int> workerPid_{-1};
  const Answer answer_;
  std::thread thread_;
  std::atomic<bool> gone_{false}, loggedIn_{false}, done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace qiv::bridge
