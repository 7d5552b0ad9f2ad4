// Device requests of remote clients, served on a session of the local server
// that belongs to the remote client alone. A request is checked whole before
// anything is written into the block: its type, and that every piece lies in
// the argument area (524 to 9999) and that all of them together fit in it.
// The answer carries the server's result, what it means, and the runs of the
// argument area that the answer changed. How a request reaches the session:
// worker_frames.h (the frames) and remote_session.h (the worker process).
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

// One request of a remote client, as queued and as sent to its worker.
struct QueuedRequest {
  uint64_t id = 0;
  uint16_t type = 0, subtype = 0;
  std::vector<BlockPiece> pieces;
};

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
