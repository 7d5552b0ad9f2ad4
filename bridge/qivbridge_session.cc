// qivbridge-session: one remote client's session with the local server, in
// a process of its own (the server knows a client by its process). The
// bridge starts one per remote client and talks to it through its standard
// input and output (worker_frames.h): it serves one request frame at a time
// and answers each, in order; it ends the session when its input ends, so a
// client that goes (or a bridge that dies) leaves nothing held in the server.
#include <cstdint>
#include <vector>

#include "bridge/platform.h"
#include "bridge/remote_request.h"
#include "bridge/worker_frames.h"
#include "client/qivclient.h"

namespace {

using namespace qiv::bridge;

// Serves the frames of standard input on a session of its own until the
// input ends, then ends the session. Returns the exit status.
int runSessionWorker() {
  ignoreStopSignals();
  qiv::client::Session s;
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

}  // namespace

int main() { return runSessionWorker(); }
