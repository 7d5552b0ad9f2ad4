// The pcapng writer on its own: the blocks it writes and their sizes, and
// what an output that fails part-way (a full disk, a reader that went away)
// leaves behind: whole blocks only, and nothing after the failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "capture/pcapng_format.h"
#include "capture/pcapng_writer.h"

namespace qiv::pcapng {
namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

struct Block {
  uint32_t type, length;
};

// The whole blocks at the front of `b`; *rest: the bytes after them.
std::vector<Block> wholeBlocks(const std::vector<uint8_t>& b, size_t* rest) {
  std::vector<Block> out;
  size_t at = 0;
  while (b.size() - at >= 12) {
    uint32_t type, len, trailer;
    std::memcpy(&type, b.data() + at, 4);
    std::memcpy(&len, b.data() + at + 4, 4);
    if (len < 12 || len % 4 || len > b.size() - at) break;
    std::memcpy(&trailer, b.data() + at + len - 4, 4);
    if (trailer != len) break;
    out.push_back({type, len});
    at += len;
  }
  *rest = b.size() - at;
  return out;
}

const StreamInterface kStreams[] = {{0, 0, 1, 32, 54}, {1, 2, 4, 16, 288}};

std::string tempPath(const char* name) { return testing::TempDir() + "qiv-writer-" + name + ".pcapng"; }

// A section, two interfaces, 100 packets (every tenth with a drop count) and
// the two statistics blocks; false at the first refusal.
bool writeSample(Writer& w) {
  if (!w.begin("test 1.0", kStreams, 2)) return false;
  uint8_t rec[288] = {0};
  for (uint32_t i = 0; i < 100; ++i) {
    rec[16] = static_cast<uint8_t>(i);
    const uint32_t iface = i % 2;
    if (!w.packet(iface, 1000000000ull * i, rec, kStreams[iface].recordSize, i % 10 == 0 ? i : 0)) return false;
  }
  return w.statistics(0, 1, 2, 50, true, 45) && w.statistics(1, 1, 2, 50, false, 0);
}

TEST(PcapngWriterTest, WritesTheBlocksOfARecordingWithTheSizesItTells) {
  const std::string path = tempPath("blocks");
  Writer w;
  ASSERT_TRUE(w.create(path.c_str()));
  ASSERT_TRUE(writeSample(w));
  const uint64_t told = w.size();
  ASSERT_TRUE(w.close());
  const std::vector<uint8_t> b = fileBytes(path);
  EXPECT_EQ(b.size(), told);
  size_t rest = 0;
  const std::vector<Block> blocks = wholeBlocks(b, &rest);
  EXPECT_EQ(rest, 0u);
  ASSERT_EQ(blocks.size(), 1u + 2u + 100u + 2u);
  EXPECT_EQ(blocks[0].type, kSectionHeader);
  EXPECT_EQ(blocks[1].type, kInterfaceDescription);
  EXPECT_EQ(blocks[2].type, kInterfaceDescription);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(blocks[3 + i].type, kEnhancedPacket);
    EXPECT_EQ(blocks[3 + i].length, Writer::packetBlockBytes(kStreams[i % 2].recordSize, i % 10 == 0 && i != 0));
  }
  EXPECT_EQ(blocks[103].type, kInterfaceStatistics);
  EXPECT_EQ(blocks[103].length, Writer::statisticsBlockBytes(true));
  EXPECT_EQ(blocks[104].length, Writer::statisticsBlockBytes(false));
  std::remove(path.c_str());
}

// Wherever the output fills up, the file keeps whole blocks only, the
// failure sticks, and nothing more is written after it.
TEST(PcapngWriterTest, AFullOutputLeavesWholeBlocksOnly) {
  // The sample's size, to cut it at every kind of place.
  const std::string probe = tempPath("probe");
  Writer p;
  ASSERT_TRUE(p.create(probe.c_str()));
  ASSERT_TRUE(writeSample(p));
  const int64_t full = static_cast<int64_t>(p.size());
  ASSERT_TRUE(p.close());
  std::remove(probe.c_str());
  const int64_t limits[] = {0, 1, 11, 12, 40, 100, 200, 333, 1000, full / 2, full - 5, full - 1};
  for (int64_t limit : limits) {
    SCOPED_TRACE("output room " + std::to_string(limit));
    const std::string path = tempPath("full");
    Writer w;
    ASSERT_TRUE(w.create(path.c_str()));
    w.limitOutputForTest(limit);
    writeSample(w);
    EXPECT_FALSE(w.close());
    EXPECT_EQ(w.error(), ENOSPC);
    const std::vector<uint8_t> b = fileBytes(path);
    size_t rest = 1;
    const std::vector<Block> blocks = wholeBlocks(b, &rest);
    EXPECT_EQ(rest, 0u) << b.size() << " bytes";
    EXPECT_LE(static_cast<int64_t>(b.size()), limit);
    EXPECT_EQ(w.written(), b.size());
    if (!blocks.empty()) {
      EXPECT_EQ(blocks[0].type, kSectionHeader);
    }
    std::remove(path.c_str());
  }
}

TEST(PcapngWriterTest, RefusesARecordOfTheWrongSizeOrInterface) {
  const std::string path = tempPath("refuse");
  Writer w;
  ASSERT_TRUE(w.create(path.c_str()));
  ASSERT_TRUE(w.begin("test", kStreams, 2));
  const uint64_t before = w.size();
  uint8_t rec[288] = {0};
  EXPECT_FALSE(w.packet(0, 1, rec, 53, 0));
  EXPECT_EQ(w.size(), before);
  EXPECT_EQ(w.error(), EINVAL);
  EXPECT_FALSE(w.packet(2, 1, rec, 54, 0));  // and the failure sticks
  EXPECT_FALSE(w.close());
  std::remove(path.c_str());
}

#ifndef _WIN32
TEST(PcapngWriterTest, AReaderThatWentAwayIsAnEndOfPipe) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Writer w;
  ASSERT_TRUE(w.attach(fds[1], true));
  ASSERT_TRUE(w.begin("test", kStreams, 2));
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.error(), EPIPE);
  EXPECT_FALSE(w.close());
}
#endif

#ifdef _WIN32
// Wireshark hands a capture on Windows a named pipe it made: the writer
// opens it as an existing one and the reader gets the blocks as a file would.
TEST(PcapngWriterTest, WritesIntoANamedPipeItWasGiven) {
  const std::string name = "\\\\.\\pipe\\qiv-writer-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20,
                                   1 << 20, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  Writer w;
  ASSERT_TRUE(w.create(name.c_str())) << w.error();
  ConnectNamedPipe(server, nullptr);  // the writer is connected already
  ASSERT_TRUE(writeSample(w));
  const uint64_t told = w.size();
  ASSERT_TRUE(w.close());
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  DWORD n = 0;
  while (ReadFile(server, buf, sizeof buf, &n, nullptr) && n > 0) got.insert(got.end(), buf, buf + n);
  CloseHandle(server);
  EXPECT_EQ(got.size(), told);
  size_t rest = 1;
  EXPECT_EQ(wholeBlocks(got, &rest).size(), 105u);
  EXPECT_EQ(rest, 0u);
}
#endif

}  // namespace
}  // namespace qiv::pcapng
