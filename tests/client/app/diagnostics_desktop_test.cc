// The diagnostics of the real corvex, in desktop sessions: the report the
// running instance writes, and the places it refuses to write it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/desktop_program.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using StatusWindowTest = test::DesktopProgram;
using test::Answer;
using test::read_file;

TEST_F(StatusWindowTest, DiagnosticsAreWrittenByTheRunningInstance) {
  give_the_tray(100ms);
  start();
  wait_for_window();
  ASSERT_EQ(run({}).status, 0);  // a log line of this run
  const Answer answer = run({"--diagnostics", "diagnostics.txt"});
  EXPECT_EQ(answer.status, 0) << answer.err;
  // Relative to the directory the command was run in: the test's own.
  const auto file = std::filesystem::current_path() / "diagnostics.txt";
  EXPECT_EQ(answer.out, "诊断信息已写入 " + file.string() + "\n");
  const std::string text = read_file(file);
  // Only the user may read the report, whatever the file-creation mask.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
  std::filesystem::remove(file);
  for (const char* piece :
       {"Corvex: 0.1.1\n", "openfortivpn: ", "GTK: 3.",
        "== 设置 ==\nsettings.json: ", "auto_connect: false(内置)\n", "gateway: ", "== 助手 ==",
        "== 路由 (ip route) ==", "== /etc/resolv.conf ==", "== logind ==", "== NetworkManager ==",
        "\"state\":\"disconnected\"", "[corvex] 已有实例在运行,显示状态窗口\n",
        "== 组织配置 (/etc/corvex) ==\n读取的文件: ", "== 桌面 ==\nXDG_SESSION_TYPE: ",
        "托盘显示图标: 否(以状态窗口代替)\n", "== 隧道的 DNS (resolvectl status) ==\n无隧道\n"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  // The log's lines carry the local time they were logged at.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} \[corvex\] 已有实例)")))
      << text;
}

// Another user plants the report's name in a shared folder as a link to
// one of the user's files: the export refuses, says why, and the file the
// link points at stays as it was.
TEST_F(StatusWindowTest, DiagnosticsRefuseALinkPlantedInTheReportsPlace) {
  give_the_tray(100ms);
  start();
  wait_for_window();
  const auto shared = dirs_.root() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  const auto victim = dirs_.root() / "bashrc";
  test::write_file(victim, "precious\n");
  const auto planted = shared / "corvex-diagnostics.txt";
  std::filesystem::create_symlink(victim, planted);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(planted.c_str(), 1001, 1001), 0);
  }

  const Answer answer = run({"--diagnostics", planted.string()});
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(answer.err,
            "导出诊断信息失败: " + planted.string() + " 是符号链接,为安全起见不经由它写入\n");
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
}

// A place where no file can be made is named as the folder it is, in
// words: /proc takes no new file although /proc/version exists.
TEST_F(StatusWindowTest, DiagnosticsNameTheFolderTheyCannotWriteIn) {
  start();
  wait_for_window();
  struct Case {
    std::string file;
    std::string error;
  };
  const auto missing = dirs_.root() / "missing";
  for (const Case& c : {Case{"/proc/version", "无法在 /proc 中创建文件"},
                        Case{(missing / "d.txt").string(),
                             "无法在 " + missing.string() + " 中创建文件: 文件夹不存在"}}) {
    const Answer answer = run({"--diagnostics", c.file});
    EXPECT_EQ(answer.status, 1) << c.file;
    EXPECT_EQ(answer.err, "导出诊断信息失败: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace corvex
