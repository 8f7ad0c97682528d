#include "client/shell/autostart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;

TEST(LoginAutostart, EntryIsTheNineLineTemplate) {
  EXPECT_EQ(LoginAutostart::desktop_entry("/usr/bin/corvex"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=corvex\n"
            "Comment=飞书身份 SSL VPN\n"
            "Exec=/usr/bin/corvex\n"
            "TryExec=/usr/bin/corvex\n"
            "Icon=corvex\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// The value as it appears after "Exec=" in the file: argument quoting first,
// then "%%", then the backslash escapes of a desktop-entry string.
TEST(LoginAutostart, ExecValueQuotesReservedCharacters) {
  struct Case {
    const char* path;
    const char* value;
  };
  // For a path with `$`, quoting gives `\$` inside double quotes, and string escaping doubles the
  // backslash to `\\$`. A single backslash thus ends as four in the file. A tab only forces the
  // quotes and is then written as `\t`, with one backslash. The C++ literals double each backslash
  // once more.
  const Case cases[] = {
      {"/usr/bin/corvex", "/usr/bin/corvex"},
      {"/opt/corvex-1.0/bin/corvex_x+y=z,w@v", "/opt/corvex-1.0/bin/corvex_x+y=z,w@v"},
      {"/opt/my apps/corvex", "\"/opt/my apps/corvex\""},
      {"/opt/a'b/corvex", "\"/opt/a'b/corvex\""},
      {"/opt/(x)/c;d&e|f<g>h~i*j?k#l", "\"/opt/(x)/c;d&e|f<g>h~i*j?k#l\""},
      {"/opt/a\"b/corvex", "\"/opt/a\\\\\"b/corvex\""},
      {"/opt/$HOME/corvex", "\"/opt/\\\\$HOME/corvex\""},
      {"/opt/a`b`/corvex", "\"/opt/a\\\\`b\\\\`/corvex\""},
      {"/opt/a\\b/corvex", "\"/opt/a\\\\\\\\b/corvex\""},
      {"/opt/a\tb/corvex", "\"/opt/a\\tb/corvex\""},
      {"/opt/a\nb/corvex", "\"/opt/a\\nb/corvex\""},
      {"/opt/100%/corvex", "/opt/100%%/corvex"},
      {"/opt/100% sure/corvex", "\"/opt/100%% sure/corvex\""},
      {"/opt/\xEF\xBF\xBD/corvex", "/opt/\xEF\xBF\xBD/corvex"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginAutostart::exec_value(c.path), c.value) << c.path;
  }
}

// "TryExec" is a plain string: only the backslash escapes, no quoting.
TEST(LoginAutostart, TryExecValueEscapesOnlyWhatAStringMust) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/corvex", "/usr/bin/corvex"},
      {"/opt/my apps/$HOME/\"q\"/100%/corvex", "/opt/my apps/$HOME/\"q\"/100%/corvex"},
      {"/opt/a\\b\tc\nd\re/corvex", "/opt/a\\\\b\\tc\\nd\\re/corvex"},
      {" lead/corvex", "\\slead/corvex"},
  };
  for (const auto& [path, value] : cases)
    EXPECT_EQ(LoginAutostart::try_exec_value(path), value) << path;
}

TEST(LoginAutostart, ProgramPathIsTheRunningExecutable) {
  const std::string path = LoginAutostart::program_path();
  ASSERT_TRUE(fs::path(path).is_absolute()) << path;
  // Compares device and inode, not spelling, so another path to the same executable passes too.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe")) << path;
}

class LoginAutostartFileTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  fs::path file() const { return dir_ / "autostart" / "corvex.desktop"; }

  // Declared before `env_` and so destroyed after it: the directory still exists while the
  // environment object is torn down.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(LoginAutostartFileTest, TickingWritesTheEntryAndUntickingRemovesIt) {
  // With this mask a file created with 0666 gets 0644 and a directory created with 0777 gets 0755,
  // the two modes checked below.
  const mode_t old_mask = ::umask(022);
  LoginAutostart::set_enabled(true);
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(file()), LoginAutostart::desktop_entry(LoginAutostart::program_path()));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir_ / "autostart").permissions(), fs::perms(0755));

  LoginAutostart::set_enabled(false);
  EXPECT_FALSE(fs::exists(file()));
  // Only the entry goes; the directory is shared with the autostart entries of other programs.
  EXPECT_TRUE(fs::exists(dir_ / "autostart"));
  LoginAutostart::set_enabled(false);  // nothing left to remove: nothing happens
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LoginAutostartFileTest, UnwritableConfigurationIsIgnored) {
  // A regular file in the directory's place makes creating anything below it fail for root as
  // well, which removing write permission would not.
  test::write_file(dir_ / "autostart", "a file where the directory should be");
  LoginAutostart::set_enabled(true);
  EXPECT_EQ(test::read_file(dir_ / "autostart"), "a file where the directory should be");
}

// GLib's desktop-entry launcher (what a GNOME session uses for autostart)
// runs the program from a path full of reserved characters; it checks the
// "TryExec" file first, so that value must name the same path.
TEST(LoginAutostartLaunch, DesktopSessionRunsTheQuotedPath) {
  test::TempDir dir;
  // In the literal, `\\d` is a real backslash followed by d, and `\t` is a real tab followed by e.
  const fs::path odd = dir / "my apps $HOME 'a' (b) \"q\" `c` \\d\te";
  fs::create_directory(odd);
  const fs::path fifo = dir / "ran";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path program = odd / "corvex";
  // The script reports its own path and its argument count. A path split at its spaces would
  // change the first or make the count something other than 0. The pipe lies outside the odd
  // folder, so single quotes are enough for its name here.
  test::write_file(program, "#!/bin/sh\necho \"$0 $#\" > '" + fifo.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  LoginAutostart::set_enabled_at(dir / "corvex.desktop", true, program.string());

  // Open the reading end first so that the launched program's write finds it.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // O_NONBLOCK lets the open return although no writer exists yet; a blocking open would wait for
  // one before the launch below could happen.
  ASSERT_TRUE(reader);
  const std::string command = "/usr/bin/gio launch '" + (dir / "corvex.desktop").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The launched program is a separate process: wait for its line with a
  // hard deadline.
  pollfd pfd{reader.get(), POLLIN, 0};
  // The limit is 30 seconds. A hang-up also makes poll return 1, which is why the read below must
  // still yield more than 0 bytes.
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the program was not started";
  char buffer[4096];
  const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), program.string() + " 0\n");
}

}  // namespace
}  // namespace corvex
