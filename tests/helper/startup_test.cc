// Start-up: the run directory (its owner and mode whatever the umask, and
// what a local user may have left in it), the socket file, a socket left
// from an earlier run, a second helper, and the fatal errors when the
// directory is not root's or no socket can be bound.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"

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
    if (::mount("tmpfs", target, "tmpfs", flags, options) < 0)
      throw std::runtime_error("mount failed");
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
    EXPECT_EQ(mode_of(protocol::kRunDir), S_IFDIR | 0755u);
    EXPECT_EQ(mode_of(protocol::kSocketPath), S_IFSOCK | 0666u);
    EXPECT_EQ(exchange(kStatus), kRunningFalse);
  }
}

// Started with the umask 000: the directory is still root's alone, so no
// other user can place anything in it.
TEST(Startup, RunDirectoryIsRootsAloneWhateverTheUmask) {
  Overmount run("/run", "mode=0755");
  HelperProcess helper({.umask = 0});
  struct stat st {};
  ASSERT_EQ(::lstat(protocol::kRunDir, &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(mode_of(protocol::kSocketPath), S_IFSOCK | 0666u);
  EXPECT_EQ(
      errno_as(1000,
               [] { return ::symlink("/etc/ld.so.preload", protocol::kConfPath) < 0 ? errno : 0; }),
      EACCES);
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

// A directory left open to everybody (by an earlier helper started under the
// umask 000) in which a local user has planted a link where the
// configuration file goes: the helper closes the directory again, and the
// file it writes for a tunnel is a new one of its own, not the link's target.
TEST(Startup, LinkPlantedInALooseRunDirectoryIsNotWrittenThrough) {
  Overmount run("/run", "mode=0755");
  ASSERT_EQ(::mkdir(protocol::kRunDir, 0777), 0);
  ASSERT_EQ(::chmod(protocol::kRunDir, 0777), 0);
  TempDir victim;
  static std::string target;  // for the other user's action, which takes no arguments
  target = (victim / "ld.so.preload").string();
  write_file(target, "keep\n");
  ASSERT_EQ(
      errno_as(1000, [] { return ::symlink(target.c_str(), protocol::kConfPath) < 0 ? errno : 0; }),
      0);

  StandIn stand_in;
  stand_in.set_plan("gw", "out bye\n");
  HelperProcess helper({.extra = {stand_in.env_entry()}, .umask = 0});
  EXPECT_EQ(mode_of(protocol::kRunDir), S_IFDIR | 0755u);
  EXPECT_EQ(exchange("{\"cmd\":\"connect\",\"host\":\"gw\",\"username\":\"u\"}\n"), "bye\n");

  EXPECT_EQ(read_file(target), "keep\n");
  const auto runs = stand_in.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].conf, "host = gw\nport = \nusername = u\npassword = \ntrusted-cert = \n");
  EXPECT_EQ(runs[0].conf_mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(protocol::kConfPath)));
}

struct WrongDirCase {
  const char* name;
  void (*make)();  // puts something other than root's directory at /run/corvex
  const char* message;
  friend void PrintTo(const WrongDirCase& c, std::ostream* os) { *os << c.name; }
};

class WrongRunDirectory : public ::testing::TestWithParam<WrongDirCase> {};

// What stands at /run/corvex is not root's directory: the helper does not
// start, and serves nobody from there.
TEST_P(WrongRunDirectory, IsFatal) {
  Overmount run("/run", "mode=0755");
  ::mkdir("/run/elsewhere", 0777);
  GetParam().make();

  HelperProcess helper({}, HelperProcess::Wait::kNothing);
  const int status = helper.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(helper.stderr_text(), std::string("run directory: ") + GetParam().message + "\n");
  EXPECT_FALSE(std::filesystem::exists(protocol::kSocketPath));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, WrongRunDirectory,
    ::testing::Values(WrongDirCase{"owned_by_a_user",
                                   [] {
                                     ::mkdir(protocol::kRunDir, 0755);
                                     (void)!::chown(protocol::kRunDir, 1000, 1000);
                                   },
                                   "属主是 uid 1000,不是 root"},
                      WrongDirCase{"link_to_a_directory",
                                   [] { (void)!::symlink("/run/elsewhere", protocol::kRunDir); },
                                   "Not a directory (os error 20)"},
                      WrongDirCase{"a_file", [] { write_file(protocol::kRunDir, ""); },
                                   "Not a directory (os error 20)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, ReplacesASocketLeftByAnEarlierRun) {
  std::optional<HelperProcess> earlier(std::in_place);
  earlier.reset();  // killed: its socket file stays behind
  ASSERT_TRUE(S_ISSOCK(mode_of(protocol::kSocketPath)));

  HelperProcess helper;
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

TEST(Startup, SecondHelperTakesOverTheSocket) {
  HelperProcess first({.corvex_uid = "1001"});   // would serve user 1001
  HelperProcess second({.corvex_uid = "1000"});  // does not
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
