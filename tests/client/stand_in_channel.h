// The server's side of one client's channel, for the stand-in servers of the
// client tests: the client's three channel objects opened by name and its
// request block mapped, as a session of qivserverd holds them.
#pragma once

#include <cstdint>

#include "core/channel/channel.h"
#include "core/channel/request_block.h"
#include "port/port.h"

namespace qiv::test {

struct StandInChannel {
  port::Handle req = port::kNullHandle, ack = port::kNullHandle, mem = port::kNullHandle;
  RequestBlock block{nullptr};

  // The client's REQ and ACK, then its block: a client takes a login answer
  // as its own only once the server holds the block, so a stand-in that must
  // quiet the events first opens them apart.
  bool openEvents(uint32_t clientPid) {
    char name[kChannelNameSize];
    channelObjectName(clientPid, kChannelReq, name);
    req = port::createEvent(name);
    channelObjectName(clientPid, kChannelAck, name);
    ack = port::createEvent(name);
    return req != port::kNullHandle && ack != port::kNullHandle;
  }
  bool openBlock(uint32_t clientPid) {
    char name[kChannelNameSize];
    channelObjectName(clientPid, kChannelMem, name);
    mem = port::createMapping(name, kRequestBlockSize);
    block.base = mem != port::kNullHandle ? static_cast<uint8_t*>(port::mapView(mem)) : nullptr;
    return block.base != nullptr;
  }
  bool open(uint32_t clientPid) { return openEvents(clientPid) && openBlock(clientPid); }
  void close() {
    if (block.base != nullptr) port::unmapView(block.base);
    for (port::Handle h : {req, ack, mem})
      if (h != port::kNullHandle) port::closeHandle(h);
    *this = StandInChannel{};
  }
};

}  // namespace qiv::test
