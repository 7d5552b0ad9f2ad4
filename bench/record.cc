// qivbench record: `qivctl record` on four streams of 100 000 records per
// second each (kind 1, 54-byte records, ports 0 to 3 of one card), for
// SECONDS (5), on the real server with the simulated device library. The
// reference, in the same run on the same server and streams: a plain client
// that reads the same rings the same way (mapped, with the same ring size
// and wake fill, with their stamps) and only counts and drops the records,
// the floor of any recorder. Both are child processes; their CPU time is taken from the
// kernel when each is reaped.
//
// The recording is then read back block by block: every record of every
// stream must be there, in order, without a sequence gap (the simulated
// library numbers each stream's records), and the recorder's and the
// server's lost counts must be 0. Last line:
//   RESULT record streams=4 rate_per_stream=100000 seconds=S recorded=N lost=L gaps=G
//          file_records=F file_gaps=FG mb_per_s=M recorder_ns_per_record=A reference_ns_per_record=B
//          vs_reference=A/B
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "core/channel/request_block.h"
#include "core/devicelib/sim_records.h"

namespace {

using namespace qiv;

constexpr int kStreams = 4;
constexpr uint32_t kRate = 100000;
constexpr uint16_t kKind = 1;
constexpr uint32_t kRecordSize = 54;
// As the recorder asks (tools/recorder.cc): the largest ring, an eighth of
// it (at most 1024) as the wake fill, waits of 20 ms.
constexpr uint32_t kRing = 65535;
constexpr uint32_t kWakeFill = 1024;
constexpr int kWaitMs = 20;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

double childCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// A child until SIGINT: started, left to run `seconds`, stopped; its last
// line that starts with `last`, and its CPU seconds.
bool runChild(const std::vector<std::string>& argv, double seconds, const char* ready, const char* last,
              std::string* line, double* cpu) {
  test::ChildProcess c;
  if (!c.start(argv) || !c.waitFor(ready, nullptr, 30000)) return false;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  c.kill(SIGINT);
  if (!c.waitFor(last, line, 60000)) return false;
  const double before = childCpuSeconds();
  std::string l;
  while (c.readLine(&l, 30000)) {}
  if (c.wait(30000) < 0) return false;
  *cpu = childCpuSeconds() - before;
  return true;
}

// Every enhanced packet block of the file: records per interface, and
// sequence gaps within each interface.
bool readBack(const std::string& path, uint64_t* records, uint64_t* gaps) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::map<uint32_t, uint32_t> last;
  std::vector<uint8_t> block;
  *records = *gaps = 0;
  uint32_t head[2];
  while (std::fread(head, 4, 2, f) == 2) {
    if (head[1] < 12 || head[1] > (1u << 20)) break;
    block.resize(head[1] - 8);
    if (std::fread(block.data(), 1, block.size(), f) != block.size()) break;
    if (head[0] != 6 || block.size() < 20 + kRecordSize) continue;
    uint32_t iface, seq;
    std::memcpy(&iface, block.data(), 4);
    std::memcpy(&seq, block.data() + 20 + sim::kRecSeqAt, 4);
    auto it = last.find(iface);
    if (it != last.end() && seq != it->second + 1) ++*gaps;
    last[iface] = seq;
    ++*records;
  }
  std::fclose(f);
  return true;
}

unsigned long long field(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  return at == std::string::npos ? ~0ull : std::strtoull(line.c_str() + at + k.size(), nullptr, 10);
}

}  // namespace

// The reference: reads the four streams as the recorder does, and counts.
int benchRecordReference(int argc, char** argv) {
  signal(SIGINT, onStop);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  client::Session s;
  port::Handle ev = port::createEvent(nullptr);
  std::vector<bench::StreamRef> streams;
  for (uint16_t p = 0; p < kStreams; ++p) streams.push_back({kKind, p});
  std::string why;
  client::Session run;
  if (!bench::openAndStart(run, 0, streams, ev, &why)) {
    std::fprintf(stderr, "record-reference: %s\n", why.c_str());
    return 1;
  }
  // The recorder's ring and wake fill (set before its start; here at once
  // after it, while the rings are all but empty).
  for (const bench::StreamRef& st : streams) {
    client::RingCapacity ring;
    run.setRingCapacity(st.kind, 0, st.port, kRing, &ring);
    run.setWakeFill(st.kind, 0, st.port, kWakeFill, &ring);
  }
  std::vector<client::StreamId> ids;
  for (const bench::StreamRef& st : streams) ids.push_back({st.kind, 0, st.port});
  std::printf("ready\n");
  std::vector<uint8_t> buf((256 * 1024 / kRecordSize) * kRecordSize);
  std::vector<uint64_t> stamps(buf.size() / kRecordSize);  // the records' stamps, as the recorder reads them
  uint32_t lastSeq[kStreams] = {0};
  uint64_t delivered = 0, gaps = 0, lost = 0;
  while (!g_stop) {
    bool ready = false;
    if (run.waitRecords(ev, ids.data(), kStreams, kWaitMs, &ready) != client::Status::Ok) return 1;
    for (int k = 0; k < kStreams; ++k) {
      client::RecordsRead got;
      do {
        if (run.readRecords(kKind, 0, streams[k].port, buf.data(), static_cast<uint32_t>(buf.size()), stamps.data(),
                            &got) != client::Status::Ok)
          return 1;
        for (uint32_t i = 0; i < got.count; ++i) {
          uint32_t seq;
          std::memcpy(&seq, buf.data() + i * kRecordSize + sim::kRecSeqAt, 4);
          if (lastSeq[k] != 0 && seq != lastSeq[k] + 1) ++gaps;
          lastSeq[k] = seq;
        }
        delivered += got.count;
        lost = got.lostCount;
      } while (got.more);
    }
  }
  bench::stopAndClose(run, 0, streams);
  port::closeHandle(ev);
  std::printf("{\"received\":%llu,\"lost\":%llu,\"gaps\":%llu}\n", static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps));
  return 0;
}

int benchRecord(int argc, char** argv) {
  const double seconds = argc >= 2 ? std::atof(argv[1]) : 5.0;
  if (!(seconds > 0 && seconds <= 600)) {
    std::fprintf(stderr, "usage: qivbench record [SECONDS]\n");
    return 2;
  }
  bench::ServerProcess server;
  if (!server.start("card 0 32\nrate 1 " + std::to_string(kRate) + "\nqueue 65536\ncard-event 0\n")) {
    std::fprintf(stderr, "record: the server did not start\n");
    return 1;
  }
  std::printf("4 streams of %u records/s (kind 1, %u bytes), %.0f s each run\n", kRate, kRecordSize, seconds);

  std::string refLine;
  double refCpu = 0;
  if (!runChild({test::siblingProgram("qivbench"), "record-reference"}, seconds, "ready", "{\"received\"", &refLine,
                &refCpu)) {
    std::fprintf(stderr, "record: the reference did not run\n");
    return 1;
  }
  const unsigned long long refRecords = field(refLine, "received");
  std::printf("reference  %llu records, %llu lost, %llu gaps; CPU %.2f s (%.1f%% of a core)\n", refRecords,
              field(refLine, "lost"), field(refLine, "gaps"), refCpu, 100 * refCpu / seconds);

  char dir[] = "/tmp/qivbench-record-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string file = std::string(dir) + "/four.pcapng";
  std::vector<std::string> args = {test::siblingProgram("qivctl"), "--json", "record", file};
  for (int p = 0; p < kStreams; ++p) args.insert(args.end(), {"0", std::to_string(p), "1"});
  std::string recLine;
  double recCpu = 0;
  // The recorder says nothing on stdout before its summary: it has started
  // its streams once the file is there.
  test::ChildProcess rec;
  bool ran = rec.start(args);
  for (int i = 0; ran && i < 300 && access(file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ran) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    rec.kill(SIGINT);
    ran = rec.waitFor("{\"received\"", &recLine, 60000);
    const double before = childCpuSeconds();
    std::string l;
    while (rec.readLine(&l, 30000)) {}
    ran = rec.wait(30000) == 0 && ran;
    recCpu = childCpuSeconds() - before;
  }
  if (!ran) {
    std::fprintf(stderr, "record: the recorder did not run\n");
    return 1;
  }
  uint64_t fileRecords = 0, fileGaps = 0;
  FILE* f = std::fopen(file.c_str(), "rb");
  long bytes = 0;
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  readBack(file, &fileRecords, &fileGaps);
  unlink(file.c_str());
  rmdir(dir);
  const unsigned long long recorded = field(recLine, "received");
  const unsigned long long lost = field(recLine, "lost"), gaps = field(recLine, "gaps");
  std::printf("recorder   %llu records, %llu lost, %llu gaps; CPU %.2f s (%.1f%% of a core); file %.1f MB, "
              "%llu records read back, %llu gaps\n",
              recorded, lost, gaps, recCpu, 100 * recCpu / seconds, bytes / 1e6,
              static_cast<unsigned long long>(fileRecords), static_cast<unsigned long long>(fileGaps));
  const double recNs = recorded ? recCpu * 1e9 / recorded : 0;
  const double refNs = refRecords ? refCpu * 1e9 / refRecords : 0;
  std::printf("RESULT record streams=%d rate_per_stream=%u seconds=%.0f recorded=%llu lost=%llu gaps=%llu "
              "file_records=%llu file_gaps=%llu mb_per_s=%.1f recorder_ns_per_record=%.0f "
              "reference_ns_per_record=%.0f vs_reference=%.2f\n",
              kStreams, kRate, seconds, recorded, lost, gaps, static_cast<unsigned long long>(fileRecords),
              static_cast<unsigned long long>(fileGaps), bytes / 1e6 / seconds, recNs, refNs,
              refNs > 0 ? recNs / refNs : 0.0);
  if (lost != 0 || gaps != 0 || fileGaps != 0 || fileRecords != recorded)
    std::printf("the recording is not lossless on this machine now\n");
  return 0;
}
