// The automatic update check as the tray runs it, in a program of its own:
// what the tray makes of a program that cannot be started, fails or answers
// something else. (The real program's answers are seen through the tray in
// tray_update_desktop_test.cc.)
#include "client/update/check_program.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace corvex {
namespace {

struct BrokenCase {
  const char* name;
  const char* program;
  std::string message;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenCheckProgram : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenCheckProgram, IsAFailedCheckThatSaysWhy) {
  const UpdateCheckResult result = check_in_program(GetParam().program);
  ASSERT_TRUE(std::holds_alternative<CheckFailed>(result));
  EXPECT_EQ(std::get<CheckFailed>(result).message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCheckProgram,
    ::testing::Values(
        BrokenCase{
            "Missing", "/nonexistent/corvex-update-check",
            "无法启动更新检查程序 /nonexistent/corvex-update-check: No such file or directory (os "
            "error 2)"},
        BrokenCase{"Fails", "/bin/false", "更新检查程序意外结束(退出码 1)"},
        BrokenCase{"SaysSomethingElse", "/bin/echo", "更新检查程序的回答无法识别"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex
