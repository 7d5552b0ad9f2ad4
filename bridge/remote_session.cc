// The server session of one remote client, in a worker process of its own
// (remote_session.h): one thread hands the worker the client's requests, one
// at a time and in order, and the worker's answers to the bridge.
#include "bridge/remote_session.h"

#include "bridge/platform.h"
#include "bridge/worker_frames.h"

namespace qiv::bridge {

RemoteSession::RemoteSession(std::string workerProgram, Answer answer)
    : program_(std::move(workerProgram)), answer_(std::move(answer)) {}

RemoteSession::~RemoteSession() { stop(); }

bool RemoteSession::start() {
  try {
    thread_ = std::thread([this] {
      run();
      done_.store(true, std::memory_order_release);
    });
  } catch (...) {
    done_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

void RemoteSession::requestStop() {
  std::lock_guard<std::mutex> l(mu_);
  stopping_ = true;
  cv_.notify_one();
}

bool RemoteSession::submit(Queued q) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_ || queue_.size() >= kQueuedRequests) return false;
  queue_.push_back(std::move(q));
  cv_.notify_one();
  return true;
}

void RemoteSession::stop() {
  requestStop();
  if (thread_.joinable()) thread_.join();
}

void RemoteSession::run() {
  WorkerProcess worker;
  bool started = false;
  std::vector<uint8_t> frame;
  auto readOut = [](void* d, size_t n, void* w) { return static_cast<WorkerProcess*>(w)->read(d, n); };
  for (;;) {
    Queued q;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    RemoteAnswer a;
    uint64_t id = q.id;
    if (const char* why = checkRemoteRequest(q.type, q.subtype, q.pieces)) {
      a.text = why;  // never reaches the worker
    } else if (gone_.load(std::memory_order_acquire)) {
      a.status = ReplyStatus::ServerGone;
      a.text = "server gone";
    } else {
      if (!started) {
        started = worker.start({program_});
        if (started) workerPid_.store(worker.pid(), std::memory_order_release);
      }
      std::vector<uint8_t> out = encodeRequest(q);
      uint64_t answered = 0;
      if (!started || !worker.write(out.data(), out.size()) || !readFrame(readOut, &worker, &frame) ||
          !decodeAnswer(frame.data(), frame.size(), &answered, &a) || answered != q.id) {
        a = RemoteAnswer{};
        a.status = ReplyStatus::ServerGone;
        a.text = started ? "the client's session ended" : "the bridge could not start a session worker";
        gone_.store(true, std::memory_order_release);
      } else {
        loggedIn_.store(true, std::memory_order_release);
        if (a.status == ReplyStatus::ServerGone) gone_.store(true, std::memory_order_release);
      }
    }
    answer_(id, a);
  }
  // The worker ends its session when its input closes; it gets 5 s to do so.
  worker.finish(5000);
  workerPid_.store(-1, std::memory_order_release);
}

void RemoteSession::killWorker() {
  const int pid = workerPid_.load(std::memory_order_acquire);
  if (pid > 0) killProcess(pid);
}

}  // namespace qiv::bridge
