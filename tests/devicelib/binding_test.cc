// Binding the device library: what is missing is named, and nothing is left
// half bound.
#include <gtest/gtest.h>

#include <string>

#include "core/devicelib/devicelib.h"
#include "port/port.h"

namespace qiv {
namespace {

std::string besideTests(const char* file) {
  char dir[4096];
  port::executableDir(dir, sizeof dir);
  return std::string(dir) + file;
}

TEST(DeviceBinding, AMissingLibraryIsNamed) {
  char err[512] = "";
  std::string path = besideTests("no-such-library.so");
  EXPECT_FALSE(bindDeviceLibrary(path.c_str(), err, sizeof err));
  EXPECT_NE(std::string(err).find(path), std::string::npos) << err;
  EXPECT_FALSE(deviceLibraryBound());
}

TEST(DeviceBinding, AMissingEntryPointIsNamed) {
  // The platform library loads fine but has no device entry points.
  char err[512] = "";
  EXPECT_FALSE(bindDeviceLibrary(besideTests("libqivport.so").c_str(), err, sizeof err));
  EXPECT_NE(std::string(err).find("DORUDI_9 (ordinal 9)"), std::string::npos) << err;
  EXPECT_FALSE(deviceLibraryBound());
  // A call through an unbound table is refused, never a crash, never 1.
  EXPECT_NE(device(ORD_CARD_CLOSE, 0), 1);
}

TEST(DeviceBinding, TheSimulatedLibraryBindsEveryOrdinal) {
  char err[512] = "";
  ASSERT_TRUE(bindDeviceLibrary(nullptr, err, sizeof err)) << err;
  EXPECT_TRUE(deviceLibraryBound());
  EXPECT_NE(std::string(deviceLibraryPath()).find("libdorudi.so"), std::string::npos);
  // A wrong argument count never reaches the library.
  DevArg args[2] = {0, 0};
  EXPECT_NE(deviceCall(ORD_CARD_CLOSE, args, 2), 1);
}

}  // namespace
}  // namespace qiv
