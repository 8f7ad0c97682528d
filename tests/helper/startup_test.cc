// Start-up: the run directory, the socket file, a socket left from an
// earlier run, a second helper, and the fatal error when no socket can be
// bound.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";

unsigned mode_of(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) < 0) throw std::runtime_error(std::string("no ") + path);
  return st.st_mode;
}

// A mount on top of another for one test; undone afterwards, so that the
// other tests of a program run as one process still find the usual
// /run/corvex. Everything happens in the test program's private namespace.
class Overmount {
 public:
  Overmount(const char* target, const char* options, unsigned long flags = 0) : target_(target) {
    if (::mount("tmpfs", target, "tmpfs", flags, options) < 0) throw std::runtime_error("mount failed");
  }
  ~Overmount() { (void)::umount2(target_, MNT_DETACH); }
  Overmount(const Overmount&) = delete;
  Overmount& operator=(const Overmount&) = delete;

 private:
  const char* target_;
};

TEST(Startup, CreatesTheRunDirectoryAndAWorldWritableSocket) {
  // An empty /run, so that the helper finds no /run/corvex.
  Overmount run("/run", "mode=0755");
  {
    HelperProcess helper;
    EXPECT_EQ(mode_of(protocol::kRunDir), S_IFDIR | 0755u);  // 0777 less the usual mask 022
    EXPECT_EQ(mode_of(protocol::kSocketPath), S_IFSOCK | 0666u);
    EXPECT_EQ(exchange(kStatus), kRunningFalse);
  }
}

TEST(Startup, ReplacesASocketLeftByAnEarlierRun) {
  std::optional<HelperProcess> earlier(std::in_place);
  earlier.reset();  // killed: its socket file stays behind
  ASSERT_TRUE(S_ISSOCK(mode_of(protocol::kSocketPath)));

  HelperProcess helper;
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

TEST(Startup, SecondHelperTakesOverTheSocket) {
  HelperProcess first;                             // would serve user 1001
  HelperProcess second({.corvex_uid = "1000"});    // does not
  EXPECT_EQ(exchange_as(1001, "").bytes, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(exchange_as(1000, kStatus).bytes, kRunningFalse);
}

TEST(Startup, SocketThatCannotBeBoundIsFatal) {
  // No socket can be bound in a read-only run directory.
  Overmount readonly(protocol::kRunDir, "mode=0755", MS_RDONLY);

  HelperProcess helper({}, HelperProcess::Wait::kNothing);
  const int status = helper.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(helper.stderr_text(), "bind socket: Read-only file system (os error 30)\n");
}

}  // namespace
}  // namespace corvex::test
