// qivweb_lossy_client CARD PORT KIND MS: a client whose ring drops records.
// It opens the card, starts one stream, reads nothing for MS milliseconds
// (its ring fills and counts the rest lost), stops the stream, so its lost
// count stands still, and prints "stopped LOST" with the lost count its ring
// reports. It then holds the card until its standard input closes, closes
// the card and ends its session.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/qivclient.h"
#include "core/channel/request_block.h"
#include "port/port.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: qivweb_lossy_client CARD PORT KIND MS\n");
    return 2;
  }
  const uint16_t card = static_cast<uint16_t>(std::atoi(argv[1]));
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  const uint16_t kind = static_cast<uint16_t>(std::atoi(argv[3]));
  const int ms = std::atoi(argv[4]);
  // Kind 1's rows (core/families/family_tables.h): set event 27, start 15, stop 17.
  constexpr uint16_t kSetEvent = 27, kStart = 15, kStop = 17;
  if (kind != 1) {
    std::fprintf(stderr, "only kind 1\n");
    return 2;
  }
  qiv::client::Session s;
  if (s.login() != qiv::client::Status::Ok) return 3;
  int32_t r = 0;
  qiv::RequestBlock b = s.block();
  b.setU16(qiv::kOffCard, card);
  if (s.request(qiv::kTypeCardManagement, qiv::kSubtypeOpenCard, &r) != qiv::client::Status::Ok || r != qiv::RES_OK)
    return 4;
  const qiv::port::Handle ev = qiv::port::createEvent(nullptr);
  b.setU16(qiv::kOffCard, card);
  b.setU16(qiv::kOffPort, port);
  b.setU32(qiv::kOffStreamEvent, s.giveEvent(ev));
  if (s.request(kind, kSetEvent, &r) != qiv::client::Status::Ok || r != qiv::RES_OK) return 5;
  b.setU16(qiv::kOffCard, card);
  b.setU16(qiv::kOffPort, port);
  if (s.request(kind, kStart, &r) != qiv::client::Status::Ok || r != qiv::RES_OK) return 6;
  std::printf("started\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  b.setU16(qiv::kOffCard, card);
  b.setU16(qiv::kOffPort, port);
  if (s.request(kind, kStop, &r) != qiv::client::Status::Ok || r != qiv::RES_OK) return 7;
  qiv::client::RingCapacity ring;
  s.setRingCapacity(kind, card, port, 0, &ring);
  std::printf("stopped %u\n", ring.lostCount);
  while (std::getchar() != EOF) {
  }
  b.setU16(qiv::kOffCard, card);
  s.request(qiv::kTypeCardManagement, qiv::kSubtypeCloseCard, &r);
  s.end();
  qiv::port::closeHandle(ev);
  return 0;
}
