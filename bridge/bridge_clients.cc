// The remote clients (bridge.h): a request is taken only from the
// participant it names; each client gets a session of its own (a worker
// process, RemoteSession) on its first request, at most kMaxClients at once,
// and its answers are written to its own partition. A client that goes, or
// whose session found the server gone, is released: its session is asked to
// stop, and reaped once it has ended, so no slow device call holds up the
// control loop.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "core/channel/request_block.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

void toPieces(const dds_sequence_qivdds_Piece& in, std::vector<BlockPiece>* out) {
  out->clear();
  for (uint32_t i = 0; i < in._length; ++i) {
    BlockPiece p;
    p.offset = in._buffer[i].offset;
    p.bytes.assign(in._buffer[i].bytes._buffer, in._buffer[i].bytes._buffer + in._buffer[i].bytes._length);
    out->push_back(std::move(p));
  }
}

}  // namespace

Bridge::Client* Bridge::clientOf(const std::string& id) {
  for (Client& c : clients_)
    if (!c.stopping && c.id == id) return &c;
  return nullptr;
}

void Bridge::takeRequests() {
  for (;;) {
    void* samples[kTakeBatch] = {nullptr};
    dds_sample_info_t infos[kTakeBatch];
    int n = dds_take(requestReader_, samples, infos, kTakeBatch, kTakeBatch);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const dds_sample_info_t& in = infos[i];
      if (in.instance_state != DDS_IST_ALIVE) {
        for (Client& c : clients_)
          if (!c.stopping && c.instance == in.instance_handle) releaseClient(c);
        continue;
      }
      if (!in.valid_data) continue;
      const auto& rq = *static_cast<const qivdds_Request*>(samples[i]);
      std::string named, writer;
      if (!keyText(rq.client, kParticipantIdLength, &named) ||
          !writerParticipant(requestReader_, in.publication_handle, &writer) || writer != named) {
        log("ignored a request that names client %s but was written by %s", printable(named).c_str(),
            writer.empty() ? "an unknown participant" : writer.c_str());
        continue;
      }
      Client* c = clientOf(named);
      if (c == nullptr) {
        size_t live = 0;
        for (const Client& e : clients_) live += !e.stopping;
        dds_entity_t w = live < kMaxClients
                             ? makeWriter(participant_, replyTopic_, Topic::Reply, replyPartition(opt_.host, named))
                             : -1;
        if (w < 0) {
          log("refused a request of client %s: %s", named.c_str(),
              live >= kMaxClients ? "the bridge serves at most 32 remote clients" : "its answers cannot be written");
          continue;
        }
        Client e;
        e.id = named;
        e.instance = in.instance_handle;
        e.publication = in.publication_handle;
        e.replyWriter = w;
        e.session = std::make_unique<RemoteSession>(
            workerProgram_, [this, w, named](uint64_t id, const RemoteAnswer& a) { answer(w, named, id, a); });
        if (!e.session->start()) {
          deleteEndpoint(w);
          continue;
        }
        log("remote client %s: a session of its own", named.c_str());
        clients_.push_back(std::move(e));
        c = &clients_.back();
      }
      RemoteSession::Queued q;
      q.id = rq.id;
      q.type = rq.type;
      q.subtype = rq.subtype;
      toPieces(rq.pieces, &q.pieces);
      RemoteAnswer refusal;
      if (!up_) {
        refusal.status = ReplyStatus::ServerGone;
        refusal.text = "server gone";
        answer(c->replyWriter, named, rq.id, refusal);
      } else if (!c->session->submit(std::move(q))) {
        refusal.status = ReplyStatus::Busy;
        refusal.result = RES_BUSY;
        refusal.text = "busy: the client's earlier requests are still being served";
        answer(c->replyWriter, named, rq.id, refusal);
      }
    }
    dds_return_loan(requestReader_, samples, n);
  }
}

void Bridge::answer(dds_entity_t writer, const std::string& client, uint64_t id, const RemoteAnswer& a) {
  qivdds_Reply r{};
  r.client = keyField(client);
  r.id = id;
  r.status = static_cast<uint32_t>(a.status);
  r.result = a.result;
  setText(r.text, a.text);
  std::vector<qivdds_Piece> pieces(a.written.size());
  for (size_t k = 0; k < a.written.size(); ++k) {
    pieces[k].offset = a.written[k].offset;
    pieces[k].bytes._length = pieces[k].bytes._maximum = static_cast<uint32_t>(a.written[k].bytes.size());
    pieces[k].bytes._buffer = const_cast<uint8_t*>(a.written[k].bytes.data());
    pieces[k].bytes._release = false;
  }
  r.written._length = r.written._maximum = static_cast<uint32_t>(pieces.size());
  r.written._buffer = pieces.empty() ? nullptr : pieces.data();
  r.written._release = false;
  dds_write(writer, &r);
}

void Bridge::releaseClient(Client& c) {
  if (c.stopping) return;
  c.stopping = true;
  c.session->requestStop();
  log("remote client %s went: its session ends", c.id.c_str());
}

void Bridge::checkClients() {
  for (Client& c : clients_) {
    if (c.stopping) continue;
    dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(requestReader_, c.publication);
    if (ep == nullptr) {
      releaseClient(c);
      continue;
    }
    dds_builtintopic_free_endpoint(ep);
    if (c.session->serverGone()) releaseClient(c);
  }
}

void Bridge::reapClients(int waitMs) {
  // At the end the bridge waits a while for sessions still serving a request,
  // then kills their workers: a device call that never returns must not keep
  // it from ending (the server releases a dead client's session itself).
  const uint64_t until = port::monotonicMs() + static_cast<uint64_t>(waitMs);
  for (;;) {
    bool waiting = false;
    for (size_t i = 0; i < clients_.size();) {
      Client& c = clients_[i];
      if (c.stopping && c.session->done()) {
        c.session->stop();
        deleteEndpoint(c.replyWriter);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      } else {
        waiting |= c.stopping;
        ++i;
      }
    }
    if (!waiting || waitMs <= 0) return;
    if (port::monotonicMs() >= until) {
      for (Client& c : clients_) c.session->killWorker();
      waitMs = 0;
    }
    dds_sleepfor(DDS_MSECS(10));
  }
}

}  // namespace qiv::bridge
