// The server session of one remote client. The server knows a client by its
// process, so each remote client's session lives in a worker process of its
// own (`qivbridge-session`); when the client goes, the worker's
// input is closed and the worker ends its session, as a local client that
// ends. A thread of the bridge hands the worker the client's requests one
// at a time, in order. A client that sends more than kQueuedRequests before
// the first is answered gets "busy" for the rest: a device call that takes
// long holds up that client alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/remote_request.h"
#include "port/thread_annotations.h"

namespace qiv::bridge {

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
