// qivbench: the project's benchmarks. Each subcommand measures the project
// beside a reference run in the same process and prints the ratio, because
// the machines it runs on are shared and noisy. The last line of each is a
// "RESULT ..." line for scripts.
#include <cstdio>
#include <cstring>

#include "bench/bench_server.h"

// Every benchmark ends within this bound on any machine (QIVBENCH_LIMIT_S
// sets another; 0 none): the longest, `serve` with its default 10 s runs,
// takes about 2 minutes.
constexpr unsigned kTimeBoundSeconds = 900;

int benchRoundtrip(int argc, char** argv);
int benchRoundtripServer(int argc, char** argv);
int benchFanout(int argc, char** argv);
int benchConsume(int argc, char** argv);
int benchServe(int argc, char** argv);
int benchServeClient(int argc, char** argv);
int benchLatency(int argc, char** argv);
int benchRemote(int argc, char** argv);
int benchResume(int argc, char** argv);
int benchResumeClient(int argc, char** argv);
int benchReplay(int argc, char** argv);
int benchRecord(int argc, char** argv);
int benchRecordReference(int argc, char** argv);

int main(int argc, char** argv) {
  // Stopped by a signal or the bound, a benchmark stops the servers it started.
  qiv::bench::installStopHandlers(kTimeBoundSeconds);
  if (argc >= 2 && !std::strcmp(argv[1], "roundtrip")) return benchRoundtrip(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "roundtrip-server")) return benchRoundtripServer(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "fanout")) return benchFanout(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "consume")) return benchConsume(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "serve")) return benchServe(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "serve-client")) return benchServeClient(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "latency")) return benchLatency(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "remote")) return benchRemote(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "resume")) return benchResume(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "resume-client")) return benchResumeClient(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "replay")) return benchReplay(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "record")) return benchRecord(argc - 1, argv + 1);
  if (argc >= 2 && !std::strcmp(argv[1], "record-reference")) return benchRecordReference(argc - 1, argv + 1);
  std::fprintf(stderr,
               "usage: qivbench roundtrip [ROUNDS]   request round trip vs futex and socket ping-pong\n"
               "       qivbench fanout              stream fan-out vs a plain copy loop\n"
               "       qivbench consume [SECONDS]   one client reading a stream: one-record read, batch read, ZeroMQ\n"
               "       qivbench serve [SECONDS]     server CPU per delivered record, 16 clients x 2 streams\n"
               "       qivbench latency [SECONDS]   record latency, 1 and 16 clients, request and direct path, ZeroMQ\n"
               "       qivbench remote [SECONDS]    a remote reader through the DDS bridge vs ddsperf (root)\n"
               "       qivbench resume [ROUNDS]     8 clients back after a killed server's restart: resume vs by hand\n"
               "       qivbench replay [SECONDS]    a replay's release times against the recorded ones vs clock_nanosleep\n"
               "       qivbench record [SECONDS]    qivctl record of 4 streams x 100 000 records/s vs a plain reader\n");
  return 2;
}
