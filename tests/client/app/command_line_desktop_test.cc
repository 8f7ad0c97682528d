// The command line of the real corvex, in desktop sessions: the commands
// of a later start with no instance running, and the options it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/desktop_program.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using StatusWindowTest = test::DesktopProgram;
using test::Answer;

TEST_F(StatusWindowTest, CommandsWithoutARunningInstanceSaySoAndStartNoTray) {
  test::TrayWatcher watcher;
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--status"},
                                                                     {"--status", "--json"},
                                                                     {"--connect"},
                                                                     {"--connect", "--wait"},
                                                                     {"--disconnect"},
                                                                     {"--diagnostics", "d.txt"}}) {
    const Answer answer = run(arguments);
    EXPECT_EQ(answer.status, 1) << arguments.front();
    EXPECT_EQ(answer.err, "corvex 未运行\n") << arguments.front();
    EXPECT_EQ(answer.out, "") << arguments.front();
  }
  EXPECT_EQ(watcher.registered_count(), 0u) << "no tray was started";
  EXPECT_EQ(test::find_window("Corvex"), "");
}

// A command line the program does not know is refused before anything else
// happens: the usage on standard error, status 2, and no tray, whether or
// not an instance runs. --help and --version answer by themselves.
TEST_F(StatusWindowTest, UnknownOptionsAndArgumentsAreRefusedAndStartNoTray) {
  test::TrayWatcher watcher;
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-s"}, {"file.txt"}, {"--status", "--bogus"}, {"--wait"}}) {
    const Answer answer = run(arguments);
    EXPECT_EQ(answer.status, 2) << arguments.back();
    EXPECT_NE(answer.err.find("用法: corvex"), std::string::npos) << answer.err;
    EXPECT_NE(answer.err.find(arguments.back()), std::string::npos) << answer.err;
    EXPECT_EQ(answer.out, "") << arguments.back();
  }
  const Answer version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvex 0.1.1\n");
  const Answer help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"  --status ", "  --status --json ", "  --connect ", "  --connect --wait ",
        "  --disconnect ", "  --diagnostics ", "  --help ", "  --version ", "退出状态: 0 "}) {
    EXPECT_NE(help.out.find(std::string("\n") + line), std::string::npos) << line << help.out;
  }
  EXPECT_EQ(watcher.registered_count(), 0u) << "no tray was started";
  EXPECT_EQ(test::find_window("Corvex"), "");
}

}  // namespace
}  // namespace corvex
