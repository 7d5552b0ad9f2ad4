// Where a process keeps its named objects: the runtime directory when it is
// sound, else the fallback under /dev/shm, and never a directory that another
// user could have made or can write. Each case runs a fresh peer process,
// because a process settles its object directory once.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "port/port.h"
#include "tests/port/port_test_util.h"

namespace qiv::port {
namespace {

using test::Peer;

constexpr uid_t kOtherUid = 4321;  // an account that is not ours (root only)

// The expected result: objects under the prepared directory, objects under /dev/shm, or no
// directory at all, which the peer reports with exit code 3.
enum Outcome { kRuntime, kFallback, kRefused };

struct Case {
  const char* what;
  bool needsRoot;
  Outcome outcome;
  // Prepares the runtime directory candidate in tmp; returns XDG_RUNTIME_DIR.
  std::string (*setUp)(const std::string& tmp, const std::string& ns);
};

// chmod sets the exact mode, which the umask cannot trim: 0777 given to mkdir under umask 022
// would come out as 0755. The path is returned so that calls can be nested.
std::string mkdir0700(const std::string& path, mode_t mode = 0700) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);
  return path;
}

// The cases fall into two groups. An unsuitable runtime directory is passed over for the fallback,
// but a bad qiv or namespace directory inside a sound one is refused with no fallback. Only a mode
// that is too narrow is repaired.
const Case kCases[] = {
    {"sound runtime directory", false, kRuntime,
     [](const std::string& t, const std::string&) { return t; }},
    {"runtime directory open to the group", false, kFallback,
     [](const std::string& t, const std::string&) { return mkdir0700(t + "/r", 0750); }},
    {"relative runtime directory", false, kFallback,
     [](const std::string&, const std::string&) { return std::string("tmp"); }},
    {"runtime directory through a link", false, kFallback,
     [](const std::string& t, const std::string&) {
       // The target is itself a sound 0700 directory, so the link is the one thing wrong with this
       // path.
       symlink(mkdir0700(t + "/real").c_str(), (t + "/link").c_str());
       return t + "/link";
     }},
    {"runtime directory of another user", true, kFallback,
     [](const std::string& t, const std::string&) {
       std::string d = mkdir0700(t + "/r");
       chown(d.c_str(), kOtherUid, kOtherUid);
       return d;
     }},
    {"our directory closed to ourselves is opened up again", false, kRuntime,
     [](const std::string& t, const std::string&) {
       // Mode 0500 lacks the owner's write bit but gives others nothing, so it is repaired; the
       // test body checks that it ends as 0700.
       mkdir0700(t + "/qiv", 0500);
       return t;
     }},
    {"a file in the directory's place", false, kRefused,
     [](const std::string& t, const std::string&) {
       close(open((t + "/qiv").c_str(), O_CREAT | O_WRONLY, 0600));
       return t;
     }},
    {"a link in the directory's place", false, kRefused,
     [](const std::string& t, const std::string&) {
       symlink(mkdir0700(t + "/elsewhere").c_str(), (t + "/qiv").c_str());
       return t;
     }},
    {"our directory open to everyone", false, kRefused,
     [](const std::string& t, const std::string&) {
       // Unlike 0500, a mode that let others write is not tightened, since names may already have
       // been placed inside.
       mkdir0700(t + "/qiv", 0777);
       return t;
     }},
    {"the directory made by another user", true, kRefused,
     [](const std::string& t, const std::string&) {
       chown(mkdir0700(t + "/qiv").c_str(), kOtherUid, kOtherUid);
       return t;
     }},
    {"the namespace directory made by another user", true, kRefused,
     [](const std::string& t, const std::string& ns) {
       // The outer directory is sound and ours, so this case reaches the check of the inner one.
       mkdir0700(t + "/qiv");
       chown(mkdir0700(t + "/qiv/" + ns).c_str(), kOtherUid, kOtherUid);
       return t;
     }},
};

class ObjectDirectory : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. It creates
    // the directory with mode 0700, which lets tmp_ itself serve as a sound runtime directory.
    char tmpl[] = "/tmp/qiv-objdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Kept apart from the value so that TearDown can tell an unset variable from an empty one.
    hadXdg_ = old != nullptr;
    if (hadXdg_) oldXdg_ = old;
  }
  void TearDown() override {
    if (hadXdg_)
      setenv("XDG_RUNTIME_DIR", oldXdg_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(tmp_, ec);
  }
  std::string tmp_, oldXdg_;
  bool hadXdg_ = false;
};

TEST_P(ObjectDirectory, LivesOnlyWhereNoOtherUserCanMakeNames) {
  const Case& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // Read before XDG_RUNTIME_DIR is changed; only the namespace part is used. For "/a/b/" the cut
  // is at index 2, and the 5 - 2 - 2 = 1 character after it gives "b".
  std::string ours = objectDirectory();  // <base>/<namespace>/
  size_t cut = ours.rfind('/', ours.size() - 2);
  std::string ns = ours.substr(cut + 1, ours.size() - cut - 2);
  std::string xdg = c.setUp(tmp_, ns);
  // Must come before the Peer is made, so that the new process starts with this value in its
  // environment.
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  std::string fallback = "/dev/shm/qiv-" + std::to_string(geteuid()) + "/" + ns + "/";
  // A refused case also gets the runtime path here, but what counts for it is exit code 3.
  std::string want = c.outcome == kFallback ? fallback : tmp_ + "/qiv/" + ns + "/";
  Peer peer({"place", want});
  EXPECT_EQ(peer.join(), c.outcome == kRefused ? 3 : 0) << c.what;
  if (c.outcome == kRuntime) {
    for (const std::string& d : {tmp_ + "/qiv", tmp_ + "/qiv/" + ns}) {
      struct stat st;
      ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
      // The mask 07777 covers the setuid, setgid and sticky bits too, so none of them may be set
      // either.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectDirectory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.what;
                           // Test names may hold only letters, digits and underscores, so "a link
                           // in the directory's place" becomes "a_link_in_the_directory_s_place".
                           // The results must stay distinct. The cast is needed because isalnum is
                           // undefined for negative values.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace qiv::port
