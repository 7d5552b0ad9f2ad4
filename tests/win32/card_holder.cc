// card_holder: a client without a window that holds a card open until told
// to let go, for the stop request and installer tests. It logs in, opens the
// card, prints "holding RESULT", waits until the file RELEASE exists, then
// closes the card, ends its session, prints "released RESULT" and exits 0.
//   card_holder CARD RELEASE
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "client/qivclient.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: card_holder CARD RELEASE\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  const uint16_t card = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 0));
  qiv::client::Session session;
  if (session.login() != qiv::client::Status::Ok) {
    std::printf("error login\n");
    return 1;
  }
  session.block().setU16(524, card);
  int32_t result = 0;
  if (session.request(0, 10, &result) != qiv::client::Status::Ok) {
    std::printf("error request\n");
    return 1;
  }
  std::printf("holding %d\n", result);
  while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  session.block().setU16(524, card);
  session.request(0, 12, &result);
  session.end();
  std::printf("released %d\n", result);
  return 0;
}
