// The frames between the bridge and a session worker (worker_frames.h):
// written little-endian, read back only while the bytes are there.
#include "bridge/worker_frames.h"

#include <cstring>

#include "core/channel/request_block.h"

namespace qiv::bridge {
namespace {

// Writes little-endian values; reads them back only while they are there.
struct FrameWriter {
  // The first four bytes are held for the length, which is known only in done(), so the payload
  // starts at out[4].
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
  // Fills in the length, which counts the payload without its own 4 bytes, and moves the buffer
  // out. A writer therefore serves for one frame.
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
  // A failure sticks: after the first short read every later get() fails and moves nothing. The
  // decoders can so read field after field and test ok once at the end.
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
    // Clearing ok here stops the loop before it reads a piece, so the count can't drive more than
    // kMaxPieces rounds.
    if (n > kMaxPieces) ok = false;
    for (uint16_t i = 0; ok && i < n; ++i) {
      BlockPiece b;
      b.offset = get<uint16_t>();
      const uint16_t len = get<uint16_t>();
      // The length is tested before the bytes are copied, against both what is left and the size
      // of a request block.
      if (!ok || len > left || len > kRequestBlockSize) { ok = false; break; }
      b.bytes.assign(p, p + len);
      p += len;
      left -= len;
      ps->push_back(std::move(b));
    }
  }
};

}  // namespace

bool readFrame(bool (*read)(void*, size_t, void*), void* ctx, std::vector<uint8_t>* out) {
  uint32_t n = 0;
  // The limit is tested before the resize, so the length read can't ask for more than kMaxFrame
  // bytes of memory.
  if (!read(&n, 4, ctx) || n > kMaxFrame) return false;
  out->resize(n);
  return n == 0 || read(out->data(), n, ctx);
}

std::vector<uint8_t> encodeRequest(const QueuedRequest& q) {
  FrameWriter w;
  w.put(q.id);
  w.put(q.type);
  w.put(q.subtype);
  w.pieces(q.pieces);
  return w.done();
}

// With no pieces the payload is 14 bytes: 8 of id, 2 of type, 2 of subtype and 2 of piece count.
// On false *q may be partly filled.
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
  // Cut to the longest text that decodeAnswer() takes; a longer one would make it refuse the whole
  // answer.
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
  // The fields are already in *a when this is judged, so a caller may use them only when the
  // decode returns true.
  if (status < 1 || status > 4) r.ok = false;
  a->status = static_cast<ReplyStatus>(status);
  return r.ok && r.left == 0;
}

}  // namespace qiv::bridge
