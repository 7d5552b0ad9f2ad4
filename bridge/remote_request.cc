// Remote requests (remote_request.h): checked whole before anything is
// written into the block, then served on a session of the remote client's
// own, with the runs of the argument area the answer changed.
#include "bridge/remote_request.h"

#include <cstring>

#include "core/channel/request_block.h"

namespace qiv::bridge {

// A request passes through the check, a login if the session has none, the filling of the argument
// area, the server call and a comparison of the block with a copy taken just before that call. A
// failure on the way returns early with a status and a text, and no pieces. The check and the
// comparison share the same area bounds and piece limit, so an answer's pieces keep to the limits
// set for a request's.
const char* checkRemoteRequest(uint16_t type, uint16_t subtype, const std::vector<BlockPiece>& pieces) {
  // The bridge ends a remote client's session itself, when its participant
  // goes; a client cannot end it under the bridge.
  if (type == kTypeEndSession) return "a remote client cannot end its session (the bridge ends it when the client goes)";
  if (pieces.size() > kMaxPieces) return "too many pieces (at most 64)";
  size_t total = 0;
  for (const BlockPiece& p : pieces) {
    if (p.offset < kOffArgs) return "a piece lies before the argument area (offset 524)";
    // The offset is tested first so that the subtraction cannot wrap below zero. One byte at
    // offset 9999 fits, two do not.
    if (p.offset >= kRequestBlockSize || p.bytes.size() > kRequestBlockSize - p.offset)
      return "a piece reaches past the end of the block (offset 9999)";
    total += p.bytes.size();
  }
  // Overlapping pieces count in full here, though they share bytes in the block.
  if (total > kRequestBlockSize - kOffArgs) return "the pieces hold more than the argument area (9476 bytes)";
  return nullptr;
}

std::vector<BlockPiece> changedPieces(const uint8_t* before, const uint8_t* after) {
  std::vector<BlockPiece> out;
  uint32_t off = kOffArgs;
  while (off < kRequestBlockSize) {
    if (before[off] == after[off]) { ++off; continue; }
    uint32_t end = off + 1;
    // With 63 runs stored, the 64th runs from its first change to the last change in the area,
    // equal bytes between included.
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
  // This request reuses the session's block, so the caller must take what it needs from the block
  // first.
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
  // Copied after the pieces are written, so the client's own input does not count as a change.
  std::vector<uint8_t> before(b.base, b.base + kRequestBlockSize);
  client::Status st = s.request(type, subtype, &a.result, timeoutMs);
  if (st != client::Status::Ok) {
    a.status = st == client::Status::ServerGone ? ReplyStatus::ServerGone : ReplyStatus::Busy;
    a.text = client::statusText(st);
    return a;
  }
  a.status = ReplyStatus::Answered;
  // Must come before resultWords, whose own request can overwrite the answer.
  a.written = changedPieces(before.data(), b.base);
  if (a.result != RES_OK) a.text = resultWords(s, a.result);
  return a;
}

}  // namespace qiv::bridge
