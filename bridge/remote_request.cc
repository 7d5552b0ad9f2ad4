#include "bridge/remote_request.h"

#include <cstring>

#include "bridge/platform.h"
#include "core/channel/request_block.h"

namespace qiv::bridge {

const char* checkRemoteRequest(uint16_t type, uint16_t subtype, const std::vector<BlockPiece>& pieces) {
  // The bridge ends a remote client's session itself, when its participant
  // goes; a client cannot end it under the bridge.
  if (type == kTypeEndSession) return "a remote client cannot end its session (the bridge ends it when the client goes)";
  if (pieces.size() > kMaxPieces) return "too many pieces (at most 64)";
  size_t total = 0;
  for (const BlockPiece& p : pieces) {
    if (p.offset < kOffArgs) return "a piece lies before the argument area (offset 524)";
    if (p.offset >= kRequestBlockSize || p.bytes.size() > kRequestBlockSize - p.offset)
      return "a piece reaches past the end of the block (offset 9999)";
    total += p.bytes.size();
  }
  if (total > kRequestBlockSize - kOffArgs) return "the pieces hold more than the argument area (9476 bytes)";
  return nullptr;
}

std::vector<BlockPiece> changedPieces(const uint8_t* before, const uint8_t* after) {
  std::vector<BlockPiece> out;
  uint32_t off = kOffArgs;
  while (off < kRequestBlockSize) {
    if (before[off] == after[off]) { ++off; continue; }
    uint32_t end = off + 1;
    if (out.size() + 1 == kMaxPieces) {
      end = kRequestBlockSize;  // the last piece reaches over every later change
      while (end > off + 1 && before[end - 1] == after[end - 1]) --end;
    } else {
      while (end < kRequestBlockSize && before[end] != after[end]) ++end;
    }
    BlockPiece p;
    p.offset = static_cast<uint16_t>(off);
    p.bytes.assign(after + off, after + end);
    out.push_back(std::move(p));
    off = end;
  }
  return out;
}

std::string resultWords(client::Session& s, int32_t result) {
  if (const char* meaning = serverResultText(result)) return meaning;
  RequestBlock b = s.block();
  b.setResult(1);
  int32_t r;
  if (s.request(kTypeCardManagement, kSubtypeLastErrorText, &r, 5000) != client::Status::Ok) return "";
  char text[kErrorTextSize];
  std::memcpy(text, b.at(kOffErrorText), sizeof text);
  text[sizeof text - 1] = '\0';
  return text;
}

RemoteAnswer serveRemoteRequest(client::Session& s, uint16_t type, uint16_t subtype,
                                const std::vector<BlockPiece>& pieces, int timeoutMs) {
  RemoteAnswer a;
  if (const char* why = checkRemoteRequest(type, subtype, pieces)) {
    a.text = why;
    return a;
  }
  if (!s.loggedIn()) {
    client::Status st = s.login();
    if (st != client::Status::Ok) {
      a.status = st == client::Status::NoServer || st == client::Status::ServerGone ? ReplyStatus::ServerGone
                                                                                   : ReplyStatus::Refused;
      a.text = std::string("login failed: ") + client::statusText(st);
      return a;
    }
  }
  RequestBlock b = s.block();
  std::memset(b.at(kOffArgs), 0, kRequestBlockSize - kOffArgs);
  for (const BlockPiece& p : pieces)
    if (!p.bytes.empty()) std::memcpy(b.at(p.offset), p.bytes.data(), p.bytes.size());
  std::vector<uint8_t> before(b.base, b.base + kRequestBlockSize);
  client::Status st = s.request(type, subtype, &a.result, timeoutMs);
  if (st != client::Status::Ok) {
    a.status = st == client::Status::ServerGone ? ReplyStatus::ServerGone : ReplyStatus::Busy;
    a.text = client::statusText(st);
    return a;
  }
  a.status = ReplyStatus::Answered;
  a.written = changedPieces(before.data(), b.base);
  if (a.result != RES_OK) a.text = resultWords(s, a.result);
  return a;
}

}  // namespace qiv::bridge

namespace qiv::bridge {
namespace {

// Writes little-endian values; reads them back only while they are there.
struct FrameWriter {
  std::vector<uint8_t> out = std::vector<uint8_t>(4);
  void put(const void* p, size_t n) { out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }
  template <typename T> void put(T v) { put(&v, sizeof v); }
  void pieces(const std::vector<BlockPiece>& ps) {
    put(static_cast<uint16_t>(ps.size()));
    for (const BlockPiece& p : ps) {
      put(p.offset);
      put(static_cast<uint16_t>(p.bytes.size()));
      put(p.bytes.data(), p.bytes.size());
    }
  }
  std::vector<uint8_t> done() {
    const uint32_t n = static_cast<uint32_t>(out.size() - 4);
    std::memcpy(out.data(), &n, 4);
    return std::move(out);
  }
};
struct FrameReader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  bool get(void* v, size_t n) {
    if (!ok || left < n) return ok = false;
    std::memcpy(v, p, n);
    p += n;
    left -= n;
    return true;
  }
  template <typename T> T get() {
    T v{};
    get(&v, sizeof v);
    return v;
  }
  void pieces(std::vector<BlockPiece>* ps) {
    const uint16_t n = get<uint16_t>();
    if (n > kMaxPieces) ok = false;
    for (uint16_t i = 0; ok && i < n; ++i) {
      BlockPiece b;
      b.offset = get<uint16_t>();
      const uint16_t len = get<uint16_t>();
      if (!ok || len > left || len > kRequestBlockSize) { ok = false; break; }
      b.bytes.assign(p, p + len);
      p += len;
      left -= len;
      ps->push_back(std::move(b));
    }
  }
};

bool readFrame(bool (*read)(void*, size_t, void*), void* ctx, std::vector<uint8_t>* out) {
  uint32_t n = 0;
  if (!read(&n, 4, ctx) || n > kMaxFrame) return false;
  out->resize(n);
  return n == 0 || read(out->data(), n, ctx);
}

}  // namespace

std::vector<uint8_t> encodeRequest(const QueuedRequest& q) {
  FrameWriter w;
  w.put(q.id);
  w.put(q.type);
  w.put(q.subtype);
  w.pieces(q.pieces);
  return w.done();
}

bool decodeRequest(const uint8_t* p, size_t n, QueuedRequest* q) {
  FrameReader r{p, n};
  *q = QueuedRequest{};
  q->id = r.get<uint64_t>();
  q->type = r.get<uint16_t>();
  q->subtype = r.get<uint16_t>();
  r.pieces(&q->pieces);
  return r.ok && r.left == 0;
}

std::vector<uint8_t> encodeAnswer(uint64_t id, const RemoteAnswer& a) {
  FrameWriter w;
  w.put(id);
  w.put(static_cast<uint32_t>(a.status));
  w.put(a.result);
  const std::string text = a.text.substr(0, kErrorTextSize);
  w.put(static_cast<uint16_t>(text.size()));
  w.put(text.data(), text.size());
  w.pieces(a.written);
  return w.done();
}

bool decodeAnswer(const uint8_t* p, size_t n, uint64_t* id, RemoteAnswer* a) {
  FrameReader r{p, n};
  *a = RemoteAnswer{};
  *id = r.get<uint64_t>();
  const uint32_t status = r.get<uint32_t>();
  a->result = r.get<int32_t>();
  const uint16_t len = r.get<uint16_t>();
  if (r.ok && len <= r.left && len <= kErrorTextSize) {
    a->text.assign(reinterpret_cast<const char*>(r.p), len);
    r.p += len;
    r.left -= len;
  } else {
    r.ok = false;
  }
  r.pieces(&a->written);
  if (status < 1 || status > 4) r.ok = false;
  a->status = static_cast<ReplyStatus>(status);
  return r.ok && r.left == 0;
}

int runSessionWorker() {
  ignoreStopSignals();
  client::Session s;
  std::vector<uint8_t> frame;
  auto readIn = [](void* d, size_t n, void*) { return readInput(d, n); };
  while (readFrame(readIn, nullptr, &frame)) {
    QueuedRequest q;
    RemoteAnswer a;
    if (!decodeRequest(frame.data(), frame.size(), &q)) {
      a.text = "a malformed request";
    } else {
      a = serveRemoteRequest(s, q.type, q.subtype, q.pieces, -1);
    }
    std::vector<uint8_t> out = encodeAnswer(q.id, a);
    if (!writeOutput(out.data(), out.size())) break;
  }
  if (s.loggedIn()) s.end();  // releases what the client held
  return 0;
}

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
