// qivtestclient: a scripted client for multi-process tests. Each argument is
// one step, run in order; each step prints one line ("ok ...", "result N",
// "error ..."), so the test can follow it.
//   login                 log in
//   login-wait MS         log in, waiting up to MS for other clients' logins
//                         and as long for the server's answer
//   set OFF VALUE         u16 at OFF in the block (set32 for a 32-bit value)
//   req TYPE SUBTYPE      send a request, print "result N"
//   send TYPE SUBTYPE     send a request and do not wait for its answer
//   give OFF              give an event of this process to the server; its
//                         value goes into the u32 at OFF ("ok give V")
//   repeat N TYPE SUBTYPE send a request N times, print "result N" of the last
//   hold                  print "holding" and wait until killed
//   end                   end the session
//   stop-after-post       from now on, stop this process (SIGSTOP) once, in
//                         its next login, right after it posted its pid,
//                         with the login lock held (Linux; "ok stop-after-post")
//   stop-in-channel-open  from now on, stop this process (SIGSTOP) once,
//                         inside the create-or-open of its own channel REQ,
//                         with that object's lock held, as a debugger's stop
//                         there would (Linux; "ok stop-in-channel-open")
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/qivclient.h"
#include "port/port.h"

namespace {

#ifndef _WIN32
char g_stopAt[64];  // the object whose create-or-open stops this process once
void stopInside(const char* objName) {
  if (g_stopAt[0] == '\0' || std::strcmp(objName, g_stopAt) != 0) return;
  g_stopAt[0] = '\0';
  raise(SIGSTOP);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qiv::client::Session s;
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    auto arg = [&](int k) { return i + k < argc ? std::strtoul(argv[i + k], nullptr, 0) : 0ul; };
    if (!std::strcmp(step, "login") || !std::strcmp(step, "login-wait")) {
      qiv::client::LoginOptions opt;
      if (!std::strcmp(step, "login-wait")) {
        opt.lockTimeoutMs = opt.answerTimeoutMs = static_cast<int>(arg(1));
        i += 1;
      }
      qiv::client::Status st = s.login(opt);
      if (st != qiv::client::Status::Ok) {
        std::printf("error login %s\n", qiv::client::statusText(st));
        return 2;
      }
      std::printf("ok login %u server %u\n", qiv::port::currentProcessId(), s.serverPid());
    } else if (!std::strcmp(step, "set")) {
      s.block().setU16(static_cast<uint32_t>(arg(1)), static_cast<uint16_t>(arg(2)));
      i += 2;
    } else if (!std::strcmp(step, "set32")) {
      s.block().setU32(static_cast<uint32_t>(arg(1)), static_cast<uint32_t>(arg(2)));
      i += 2;
    } else if (!std::strcmp(step, "req")) {
      int32_t result = 0;
      qiv::client::Status st = s.request(static_cast<uint16_t>(arg(1)), static_cast<uint16_t>(arg(2)), &result);
      i += 2;
      if (st != qiv::client::Status::Ok) {
        std::printf("error request %s\n", qiv::client::statusText(st));
        return 3;
      }
      std::printf("result %d\n", result);
    } else if (!std::strcmp(step, "send")) {
      s.block().setU16(4, static_cast<uint16_t>(arg(1)));
      s.block().setU16(6, static_cast<uint16_t>(arg(2)));
      i += 2;
      // Set REQ by hand and leave the answer unread.
      char name[64];
      std::snprintf(name, sizeof name, "ZTQIVSVR_%08X_REQ", qiv::port::currentProcessId());
      qiv::port::setEvent(qiv::port::createEvent(name));
      std::printf("ok sent\n");
    } else if (!std::strcmp(step, "give")) {
      static qiv::port::Handle ev = qiv::port::createEvent(nullptr);
      uint32_t value = s.giveEvent(ev);
      s.block().setU32(static_cast<uint32_t>(arg(1)), value);
      i += 1;
      std::printf(value != 0 ? "ok give %u\n" : "error give %u\n", value);
    } else if (!std::strcmp(step, "repeat")) {
      int32_t result = 0;
      unsigned long n = arg(1);
      for (unsigned long k = 0; k < n; ++k) {
        if (s.request(static_cast<uint16_t>(arg(2)), static_cast<uint16_t>(arg(3)), &result) !=
            qiv::client::Status::Ok) {
          std::printf("error request\n");
          return 3;
        }
      }
      i += 3;
      std::printf("result %d\n", result);
    } else if (!std::strcmp(step, "hold")) {
      std::printf("holding\n");
      qiv::port::Handle never = qiv::port::createEvent(nullptr);
      for (;;) qiv::port::waitEvent(never, qiv::port::kInfinite);
    } else if (!std::strcmp(step, "stop-after-post")) {
#ifndef _WIN32
      qiv::client::setLoginPostedHook([] {
        qiv::client::setLoginPostedHook(nullptr);
        raise(SIGSTOP);
      });
      std::printf("ok stop-after-post\n");
#else
      std::printf("error stop-after-post: Linux only\n");
      return 1;
#endif
    } else if (!std::strcmp(step, "stop-in-channel-open")) {
#ifndef _WIN32
      std::snprintf(g_stopAt, sizeof g_stopAt, "ZTQIVSVR_%08X_REQ", qiv::port::currentProcessId());
      qiv::port::setObjectSetUpHook(stopInside);
      std::printf("ok stop-in-channel-open\n");
#else
      std::printf("error stop-in-channel-open: Linux only\n");
      return 1;
#endif
    } else if (!std::strcmp(step, "end")) {
      qiv::client::Status st = s.end();
      std::printf(st == qiv::client::Status::Ok ? "ok end\n" : "error end\n");
    } else {
      std::printf("error unknown step %s\n", step);
      return 1;
    }
  }
  return 0;
}
