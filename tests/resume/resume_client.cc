// qivresumeclient: a scripted client whose session resumes, for the resume
// tests. Each argument is one step, run in order; each step prints one line
// (or, for run, the lines it says), so the test can follow it. The resume's
// changes of state are printed from the library's thread as they happen:
//   "state lost|restoring|serving|gaveup resumes R gone G changed C refused F unrestored U"
// Steps:
//   login MS              log in with resume, waiting up to MS for a server
//   open CARD             open a card ("result N")
//   stream CARD PORT KIND give an event, attach it, start ("ok stream ..." or "error ...")
//   attach CARD PORT KIND give an event and attach it, no start
//   ring CARD PORT KIND N ring size ("result N")
//   fill CARD PORT KIND N wake fill ("result N")
//   set32 OFF VALUE       u32 at OFF in the block
//   req TYPE SUBTYPE      one request ("result N" or "error request TEXT")
//   timedreq TYPE SUBTYPE MS  the same, waiting at most MS for the answer
//   print32 OFF           "u32 OFF V" of the block
//   inflight TYPE SUBTYPE a request that is expected to be in flight when the
//                         server goes: "sent TYPE SUBTYPE" once handed over,
//                         then "inflight TEXT" with its status
//   stop CARD PORT KIND   stop a stream ("result N")
//   drain CARD PORT KIND  read a stream until its ring is empty ("drained N": the records read)
//   read CARD PORT KIND   one read of a stream ("read N gap G": G is none,
//                         unknown or the number lost)
//   requests              read through requests from now on, never a mapped ring ("ok requests")
//   waitrecords           run waits through Session::waitRecords from now on,
//                         not on the event itself ("ok waitrecords")
//   run RESUMES           read every started stream; "streaming direct D" once each
//                         gave a record (D: yes when the reads take records
//                         from the mapped rings, no or unknown when they go
//                         through requests); after each resume one line per
//                         stream, "gap card C port P kind K unknown|N", or
//                         "lost card C port P kind K result R" for one the
//                         new server does not serve; "carried on" once the
//                         session resumed RESUMES times and each stream it
//                         still has gave a record since ("carried on
//                         direct D"), after a line "stamps stamped S
//                         unstamped U misordered M after-resume A": reads
//                         whose records came with the server's stamps or
//                         without, stamps that were 0 or went back within a
//                         stream (across the resume too: the stamps are the
//                         machine's clock), and stamped records read since the
//                         last resume. Ends early with "gave up" when the
//                         resume gave up.
//   await STATE           wait until the session is in that state ("ok await STATE")
//   await-session         wait until the server's status block shows this
//                         client's session ("in session")
//   plain-login           log in without resume ("ok plain-login")
//   wait NAME             wait (a minute at most) until the test sets the named event NAME
//   end                   end the session ("ok end" or "error end TEXT")
//   destroy               destroy the session now, whatever it is doing ("ok destroyed")
//   hold                  print "holding" and wait until killed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/qivclient.h"
#include "client/resume_internal.h"
#include "client/server_status.h"
#include "core/channel/status.h"
#include "core/families/record_reads.h"
#include "core/families/stream_subtypes.h"
#include "port/port.h"

namespace {

using qiv::client::ResumeReport;
using qiv::client::ResumeState;
using qiv::client::Session;
using qiv::client::Status;

const char* stateName(ResumeState s) {
  switch (s) {
    case ResumeState::Off: return "off";
    case ResumeState::Serving: return "serving";
    case ResumeState::Lost: return "lost";
    case ResumeState::Restoring: return "restoring";
    case ResumeState::GaveUp: return "gaveup";
  }
  return "?";
}

void onResume(void*, const ResumeReport& r) {
  std::printf("state %s resumes %u gone %u changed %u refused %u unrestored %u\n", stateName(r.state),
              r.resumes, r.cardsGone, r.cardsChanged, r.cardsRefused, r.streamsNotRestored);
  std::fflush(stdout);
}

void onSent(uint16_t type, uint16_t subtype) {
  std::printf("sent %u %u\n", type, subtype);
  std::fflush(stdout);
}

struct Stream {
  uint16_t card, port, kind;
  bool flowed = false;  // a record came since the last resume (or the start)
  bool lost = false;    // the new server does not serve it
  uint64_t lastStamp = 0;  // the stamp of the last record read
};

// The subtypes of a kind's set-event, start and stop requests.
qiv::StreamSubtypes subtypesOf(uint16_t kind) {
  qiv::StreamSubtypes st;
  qiv::streamSubtypesOf(kind, &st);
  return st;
}

const char* directText(qiv::client::DirectRead d) {
  return d == qiv::client::DirectRead::Yes ? "yes" : d == qiv::client::DirectRead::No ? "no" : "unknown";
}

std::string gapText(const qiv::client::RecordsRead& got) {
  if (!got.resumed) return "none";
  if (!got.gapKnown) return "unknown";
  return std::to_string(got.gapLost);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto s = std::make_unique<Session>();
  qiv::port::Handle ev = qiv::port::createEvent(nullptr);
  std::vector<Stream> streams;
  std::vector<uint8_t> buffer(64 * 4136);
  bool waitRecords = false;  // run waits through Session::waitRecords
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    auto arg = [&](int k) { return i + k < argc ? std::strtoul(argv[i + k], nullptr, 0) : 0ul; };
    qiv::RequestBlock b = s->block();
    auto address = [&](unsigned long card, unsigned long port) {
      b.setU16(qiv::kOffCard, static_cast<uint16_t>(card));
      b.setU16(qiv::kOffPort, static_cast<uint16_t>(port));
    };
    auto send = [&](uint16_t type, uint16_t sub, int32_t* r, int timeoutMs = -1) {
      Status st = s->request(type, sub, r, timeoutMs);
      if (st != Status::Ok) std::printf("error request %s\n", qiv::client::statusText(st));
      return st == Status::Ok;
    };
    if (!std::strcmp(step, "login")) {
      qiv::client::LoginOptions opt;
      opt.resume = true;
      opt.resumeTimeoutMs = static_cast<int>(arg(1));
      opt.onResume = onResume;
      i += 1;
      Status st = s->login(opt);
      if (st != Status::Ok) {
        std::printf("error login %s\n", qiv::client::statusText(st));
        return 2;
      }
      std::printf("ok login %u server %u\n", qiv::port::currentProcessId(), s->serverPid());
    } else if (!std::strcmp(step, "open")) {
      address(arg(1), 0);
      i += 1;
      int32_t r = 0;
      if (!send(0, 10, &r)) return 3;
      std::printf("result %d\n", r);
    } else if (!std::strcmp(step, "stream") || !std::strcmp(step, "attach")) {
      const bool start = !std::strcmp(step, "stream");
      Stream st{static_cast<uint16_t>(arg(1)), static_cast<uint16_t>(arg(2)), static_cast<uint16_t>(arg(3))};
      i += 3;
      int32_t r = 0;
      address(st.card, st.port);
      b.setU32(528, s->giveEvent(ev));
      if (!send(st.kind, subtypesOf(st.kind).setEvent, &r)) return 3;
      if (r == qiv::RES_OK && start) {
        address(st.card, st.port);
        if (!send(st.kind, subtypesOf(st.kind).start, &r)) return 3;
      }
      if (r != qiv::RES_OK) {
        std::printf("error stream %u %u %u result %d\n", st.card, st.port, st.kind, r);
        return 4;
      }
      if (start) streams.push_back(st);
      std::printf("ok %s %u %u %u\n", step, st.card, st.port, st.kind);
    } else if (!std::strcmp(step, "ring") || !std::strcmp(step, "fill")) {
      qiv::client::RingCapacity got;
      auto kind = static_cast<uint16_t>(arg(3));
      auto card = static_cast<uint16_t>(arg(1)), port = static_cast<uint16_t>(arg(2));
      auto n = static_cast<uint32_t>(arg(4));
      i += 4;
      Status st = !std::strcmp(step, "ring") ? s->setRingCapacity(kind, card, port, n, &got)
                                             : s->setWakeFill(kind, card, port, n, &got);
      if (st != Status::Ok) {
        std::printf("error request %s\n", qiv::client::statusText(st));
        return 3;
      }
      std::printf("result %d\n", got.result);
    } else if (!std::strcmp(step, "set32")) {
      b.setU32(static_cast<uint32_t>(arg(1)), static_cast<uint32_t>(arg(2)));
      i += 2;
    } else if (!std::strcmp(step, "req")) {
      int32_t r = 0;
      auto type = static_cast<uint16_t>(arg(1)), sub = static_cast<uint16_t>(arg(2));
      i += 2;
      if (send(type, sub, &r)) std::printf("result %d\n", r);
    } else if (!std::strcmp(step, "timedreq")) {
      int32_t r = 0;
      auto type = static_cast<uint16_t>(arg(1)), sub = static_cast<uint16_t>(arg(2));
      const int ms = static_cast<int>(arg(3));
      i += 3;
      if (send(type, sub, &r, ms)) std::printf("result %d\n", r);
    } else if (!std::strcmp(step, "print32")) {
      std::printf("u32 %lu %u\n", arg(1), b.u32(static_cast<uint32_t>(arg(1))));
      i += 1;
    } else if (!std::strcmp(step, "inflight")) {
      int32_t r = 0;
      auto type = static_cast<uint16_t>(arg(1)), sub = static_cast<uint16_t>(arg(2));
      i += 2;
      qiv::client::setRequestSentHook(onSent);
      Status st = s->request(type, sub, &r);
      qiv::client::setRequestSentHook(nullptr);
      std::printf("inflight %s\n", qiv::client::statusText(st));
    } else if (!std::strcmp(step, "stop")) {
      auto card = arg(1), port = arg(2);
      auto kind = static_cast<uint16_t>(arg(3));
      i += 3;
      int32_t r = 0;
      address(card, port);
      if (!send(kind, subtypesOf(kind).stop, &r)) return 3;
      std::printf("result %d\n", r);
    } else if (!std::strcmp(step, "drain")) {
      auto card = static_cast<uint16_t>(arg(1)), port = static_cast<uint16_t>(arg(2));
      auto kind = static_cast<uint16_t>(arg(3));
      i += 3;
      uint64_t n = 0;
      qiv::client::RecordsRead got;
      do {
        Status st = s->readRecords(kind, card, port, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
        if (st != Status::Ok) {
          std::printf("error read %s\n", qiv::client::statusText(st));
          return 5;
        }
        n += got.count;
      } while (got.more);
      std::printf("drained %llu\n", static_cast<unsigned long long>(n));
    } else if (!std::strcmp(step, "read")) {
      qiv::client::RecordsRead got;
      auto card = static_cast<uint16_t>(arg(1)), port = static_cast<uint16_t>(arg(2));
      auto kind = static_cast<uint16_t>(arg(3));
      i += 3;
      Status st = s->readRecords(kind, card, port, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
      if (st != Status::Ok) std::printf("error read %s\n", qiv::client::statusText(st));
      else std::printf("read %u gap %s\n", got.count, gapText(got).c_str());
    } else if (!std::strcmp(step, "run")) {
      const uint32_t want = static_cast<uint32_t>(arg(1));
      i += 1;
      uint32_t seen = s->resumeReport().resumes;  // resumes since which the streams are looked at
      bool announced = false;
      uint32_t stampedReads = 0, unstampedReads = 0, misordered = 0, afterResume = 0;
      std::vector<uint64_t> stamps(buffer.size());
      std::vector<qiv::client::StreamId> ids;
      for (const Stream& st : streams) ids.push_back({st.kind, st.card, st.port});
      for (;;) {
        if (waitRecords) {
          bool ready = false;
          Status ws = s->waitRecords(ev, ids.data(), static_cast<int>(ids.size()), 200, &ready);
          if (ws != Status::Ok && ws != Status::ServerGone) {  // gone: the resume gave up, said below
            std::printf("error wait %s\n", qiv::client::statusText(ws));
            return 5;
          }
        } else {
          qiv::port::waitEvent(ev, 200);
        }
        const ResumeReport rep = s->resumeReport();
        if (rep.state == ResumeState::GaveUp) {
          std::printf("gave up\n");
          break;
        }
        if (rep.resumes > seen) {  // each stream must give a record again
          seen = rep.resumes;
          for (Stream& st : streams) st.flowed = false;
        }
        for (Stream& st : streams) {
          if (st.lost) continue;
          qiv::client::RecordsRead got;
          Status rs = s->readRecords(st.kind, st.card, st.port, buffer.data(),
                                     static_cast<uint32_t>(buffer.size()), stamps.data(), &got, 1000);
          if (rs == Status::Resuming || rs == Status::ServerGone) break;  // the resume says the rest
          if (rs != Status::Ok) {
            std::printf("error read %s\n", qiv::client::statusText(rs));
            return 5;
          }
          if (got.resumed)
            std::printf("gap card %u port %u kind %u %s\n", st.card, st.port, st.kind, gapText(got).c_str());
          if (got.count > 0) st.flowed = true;
          if (got.count > 0) (got.stamped ? stampedReads : unstampedReads)++;
          for (uint32_t k = 0; got.stamped && k < got.count; ++k) {
            if (stamps[k] == 0 || stamps[k] < st.lastStamp) misordered++;
            st.lastStamp = stamps[k];
            if (seen > 0) afterResume++;
          }
          if (got.count == 0 && got.result != qiv::RES_OK) {
            std::printf("lost card %u port %u kind %u result %d\n", st.card, st.port, st.kind, got.result);
            st.lost = true;
          }
        }
        bool all = true;
        for (const Stream& st : streams) all &= st.lost || st.flowed;
        if (all && !announced) {
          std::printf("streaming direct %s\n", directText(s->directRead()));
          announced = true;
        }
        if (all && seen >= want && rep.state == ResumeState::Serving) {
          std::printf("stamps stamped %u unstamped %u misordered %u after-resume %u\n", stampedReads,
                      unstampedReads, misordered, afterResume);
          std::printf("carried on direct %s\n", directText(s->directRead()));
          break;
        }
      }
    } else if (!std::strcmp(step, "requests")) {
      s->useDirectReads(false);
      std::printf("ok requests\n");
    } else if (!std::strcmp(step, "waitrecords")) {
      waitRecords = true;
      std::printf("ok waitrecords\n");
    } else if (!std::strcmp(step, "await")) {
      const char* want = i + 1 < argc ? argv[i + 1] : "";
      i += 1;
      const uint64_t deadline = qiv::port::monotonicMs() + 60000;
      while (std::strcmp(stateName(s->resumeState()), want) != 0 && qiv::port::monotonicMs() < deadline)
        qiv::port::waitEvent(ev, 10);
      if (std::strcmp(stateName(s->resumeState()), want) != 0) {
        std::printf("error await %s\n", want);
        return 6;
      }
      std::printf("ok await %s\n", want);
    } else if (!std::strcmp(step, "await-session")) {
      const uint32_t me = qiv::port::currentProcessId();
      auto status = std::make_unique<qiv::StatusBlock>();
      bool found = false;
      for (const uint64_t deadline = qiv::port::monotonicMs() + 60000; !found && qiv::port::monotonicMs() < deadline;) {
        if (qiv::readStatus(status.get()))
          for (uint32_t k = 0; k < status->sessionCount; ++k) found |= status->sessions[k] == me;
        if (!found) qiv::port::waitEvent(ev, 10);
      }
      if (!found) {
        std::printf("error await-session\n");
        return 6;
      }
      std::printf("in session\n");
    } else if (!std::strcmp(step, "wait")) {
      qiv::port::Handle go = qiv::port::createEvent(i + 1 < argc ? argv[i + 1] : "");
      i += 1;
      if (go == qiv::port::kNullHandle || qiv::port::waitEvent(go, 60000) != qiv::port::kWaitSignalled) {
        std::printf("error wait\n");
        return 6;
      }
      qiv::port::closeHandle(go);
    } else if (!std::strcmp(step, "plain-login")) {
      Status st = s->login();
      if (st != Status::Ok) {
        std::printf("error plain-login %s\n", qiv::client::statusText(st));
        return 2;
      }
      std::printf("ok plain-login\n");
    } else if (!std::strcmp(step, "end")) {
      Status st = s->end();
      if (st == Status::Ok) std::printf("ok end\n");
      else std::printf("error end %s\n", qiv::client::statusText(st));
    } else if (!std::strcmp(step, "destroy")) {
      s.reset();
      std::printf("ok destroyed\n");
      s = std::make_unique<Session>();
    } else if (!std::strcmp(step, "hold")) {
      std::printf("holding\n");
      qiv::port::Handle never = qiv::port::createEvent(nullptr);
      for (;;) qiv::port::waitEvent(never, qiv::port::kInfinite);
    } else {
      std::printf("error unknown step %s\n", step);
      return 1;
    }
  }
  qiv::port::closeHandle(ev);
  return 0;
}
