// The status window and the command line of the real corvex, in desktop
// sessions with and without a tray host: the window opens where no tray
// shows the icon, a later start shows it, and --status answers from the
// running instance without ever starting a tray.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/signin/keychain.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/standin_notifications.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::wait_until;

// What a command of a later start printed and how it ended.
struct Answer {
  int status = -1;
  std::string out;
  std::string err;
};

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The periodic update check must not go looking for the real server.
    ASSERT_EQ(::setenv("OLV_DL", "http://127.0.0.1:9/corvex", 1), 0);
    ASSERT_EQ(::unsetenv("CORVEX_TRAY_GRACE_MS"), 0);  // the program's own, unless a case gives one
  }

  void start() {
    started_ = std::chrono::steady_clock::now();
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORVEX_PROGRAM}, out_file(),
                                              err_file());
  }

  // The time the program gives a tray at its start (CORVEX_TRAY_GRACE_MS),
  // shorter than its three seconds, so that a case waits less for the
  // window or for the moment it would have opened. Before start().
  void give_the_tray(std::chrono::milliseconds grace) {
    grace_ = grace;
    ASSERT_EQ(::setenv("CORVEX_TRAY_GRACE_MS", std::to_string(grace.count()).c_str(), 1), 0);
  }

  // Until the tray's time is over, and a little more for a window that
  // would open then to be mapped.
  void wait_past_the_grace() const {
    std::this_thread::sleep_until(started_ + grace_ + std::chrono::milliseconds(500));
  }

  Answer run(const std::vector<std::string>& arguments) {
    const auto dir = dirs_.root() / ("run-" + std::to_string(++runs_));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{CORVEX_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess command(argv, dir / "out", dir / "err");
    Answer answer;
    answer.status = command.wait();
    answer.out = read_file(dir / "out");
    answer.err = read_file(dir / "err");
    return answer;
  }

  std::filesystem::path out_file() const { return dirs_.root() / "corvex.out"; }
  std::filesystem::path err_file() const { return dirs_.root() / "corvex.err"; }
  std::string output() const { return read_file(out_file()); }

  void wait_for_window() {
    wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window", 30s);
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
  std::unique_ptr<ChildProcess> program_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds grace_{3000};  // the program's own
  int runs_ = 0;
};

TEST_F(StatusWindowTest, WithoutATrayTheWindowOpensAndTheStatusIsAnswered) {
  const auto started = std::chrono::steady_clock::now();
  start();
  wait_for_window();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s)
      << "a tray gets its three seconds first";
  EXPECT_EQ(output().find("托盘已就绪"), std::string::npos) << output();

  const Answer status = run({"--status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "● 未连接\n");

  const Answer json_answer = run({"--status", "--json"});
  EXPECT_EQ(json_answer.status, 0) << json_answer.err;
  const auto state = nlohmann::json::parse(json_answer.out);
  EXPECT_EQ(state["status"], "● 未连接");
  EXPECT_EQ(state["state"], "disconnected");
  EXPECT_FALSE(state["automatic"].get<bool>());
  // No /etc/corvex policy: the tray updates itself, and only notify names a release.
  EXPECT_EQ(state["updates"], "self");
  EXPECT_FALSE(state.contains("update_available"));
  for (const char* key : {"gateway", "user", "address", "since"}) {
    ASSERT_TRUE(state.contains(key)) << key;
    EXPECT_TRUE(state[key].is_null()) << key;
  }

  // "断开" is not offered while nothing is connected, from here as in the menu.
  const Answer disconnect = run({"--disconnect"});
  EXPECT_EQ(disconnect.status, 1);
  EXPECT_NE(disconnect.err.find("● 未连接"), std::string::npos) << disconnect.err;

  // Closing the window hides it; the program runs on, and a later start
  // shows it again.
  test::close_window(test::find_window("Corvex"));
  wait_until([] { return test::find_window("Corvex").empty(); }, "the window to hide", 10s);
  EXPECT_TRUE(program_->running());
  const Answer again = run({});
  EXPECT_EQ(again.status, 0) << again.err;
  wait_for_window();
  EXPECT_NE(output().find("[corvex] 已有实例在运行,显示状态窗口\n"), std::string::npos);
}

// Without a tray the closed window leaves nothing on screen: the first close
// says that the program runs on and where to find it again; later ones say
// nothing more.
TEST_F(StatusWindowTest, WithoutATrayTheFirstCloseSaysTheProgramRunsOn) {
  test::NotificationServer notices;
  start();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      ASSERT_EQ(run({}).status, 0);
    }
    wait_for_window();
    test::close_window(test::find_window("Corvex"));
    wait_until([] { return test::find_window("Corvex").empty(); }, "the window to hide", 10s);
    ASSERT_TRUE(notices.wait_for(1, 10s)) << "no notice";
  }
  // The second close is handled by the time the window is hidden; its
  // notice, if any, would be on its way by the status answer's return.
  EXPECT_EQ(run({"--status"}).out, "● 未连接\n");
  EXPECT_FALSE(notices.wait_for(2, 2s));
  EXPECT_EQ(
      notices.received(),
      (std::vector<test::ReceivedNotification>{
          {"Corvex", "corvex", "Corvex", "Corvex 仍在运行:从应用程序菜单再次打开", "corvex"}}));
  EXPECT_TRUE(program_->running());
}

TEST_F(StatusWindowTest, WithATrayThereIsNoWindowUntilALaterStartAsksForIt) {
  test::TrayWatcher watcher;
  give_the_tray(1500ms);
  start();
  test::TrayItemClient tray(watcher.wait_for_item());
  wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
             "the readiness line");
  wait_past_the_grace();
  EXPECT_EQ(test::find_window("Corvex"), "");

  // The launcher's activation token goes with the request, so that the
  // window may be raised for it (under X11 it becomes the start-up id).
  ASSERT_EQ(::setenv("XDG_ACTIVATION_TOKEN", "corvex-test-token", 1), 0);
  const Answer second = run({});
  ASSERT_EQ(::unsetenv("XDG_ACTIVATION_TOKEN"), 0);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  wait_for_window();
  EXPECT_EQ(test::startup_id(test::find_window("Corvex")), "corvex-test-token");

  // An X11 launcher's start-up id goes with it the same way.
  ASSERT_EQ(::setenv("DESKTOP_STARTUP_ID", "corvex-test-launch_TIME1234", 1), 0);
  const Answer third = run({});
  ASSERT_EQ(::unsetenv("DESKTOP_STARTUP_ID"), 0);
  EXPECT_EQ(third.status, 0) << third.err;
  wait_until(
      [] { return test::startup_id(test::find_window("Corvex")) == "corvex-test-launch_TIME1234"; },
      "the launcher's start-up id on the window", 10s);

  // The window's "退出" is the menu's: the program ends with status 0.
  const Answer status = run({"--status"});
  EXPECT_EQ(status.out, "● 未连接\n");
  tray.click(tray.entry("退出").id);
  EXPECT_EQ(program_->wait(), 0) << read_file(err_file());
}

TEST_F(StatusWindowTest, WhenTheTrayGoesAwayTheWindowOpens) {
  auto watcher = std::make_unique<test::TrayWatcher>();
  give_the_tray(1500ms);
  start();
  (void)watcher->wait_for_item();
  wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
             "the readiness line");
  wait_past_the_grace();
  ASSERT_EQ(test::find_window("Corvex"), "");

  // The panel goes (its watcher's name loses its owner).
  watcher.reset();
  wait_for_window();
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(run({"--status"}).out, "● 未连接\n");
}

// Without a watcher the indicator falls back to a legacy X tray icon, which
// a system tray manager shows.
TEST_F(StatusWindowTest, ALegacyTrayManagerCountsAsATrayWhileItOwnsTheSelection) {
  auto manager = std::make_unique<test::LegacyTrayOwner>();
  give_the_tray(1500ms);
  start();
  wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
             "the readiness line");
  wait_past_the_grace();
  EXPECT_EQ(test::find_window("Corvex"), "");

  manager.reset();
  wait_for_window();
  EXPECT_TRUE(program_->running());
}

// A manager that comes later is seen when it announces itself, and its end
// when its window goes, round after round: nothing asks the X server over and
// over, so these are the only ways the program can learn of them.
TEST_F(StatusWindowTest, ALegacyTrayManagerIsFollowedAsItComesAndGoes) {
  give_the_tray(100ms);
  start();
  wait_for_window();
  EXPECT_LT(std::chrono::steady_clock::now() - started_, 3s)
      << "the window opens after the time CORVEX_TRAY_GRACE_MS gives, not after three seconds";
  EXPECT_EQ(output().find("托盘已就绪"), std::string::npos) << output();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::close_window(test::find_window("Corvex"));
    wait_until([] { return test::find_window("Corvex").empty(); }, "the window to hide", 10s);

    auto manager = std::make_unique<test::LegacyTrayOwner>();
    // Said once, at the first tray; the second round shows its arrival
    // through the window that opens when it leaves.
    wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
               "the readiness line", 10s);
    EXPECT_EQ(test::find_window("Corvex"), "") << "a tray that comes leaves the window as it is";
    // The manager's announcement went out before this request; the
    // program's loop reads it while the request is made, before the manager
    // leaves again.
    EXPECT_EQ(run({"--status"}).out, "● 未连接\n");

    manager.reset();
    wait_for_window();
  }
  EXPECT_TRUE(program_->running());
}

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

// An identity server nobody answers for: the stored sign-in cannot be
// renewed. The failure stays with its reason in the status line, --status
// gives the full text on its second line, the JSON as "last_error", and
// --connect --wait tells it with status 1, each time for the attempt it
// started.
TEST_F(StatusWindowTest, AFailedAttemptStaysWithItsReasonAndConnectWaitTellsIt) {
  ASSERT_EQ(::setenv("OLV_KEYCLOAK", "http://127.0.0.1:9/realms/employees", 1), 0);
  ASSERT_TRUE(RefreshTokenStore::store("stored-refresh"));
  start();
  wait_for_window();

  for (int attempt = 1; attempt <= 2; ++attempt) {
    const Answer connect = run({"--connect", "--wait"});
    EXPECT_EQ(connect.status, 1) << attempt;
    EXPECT_EQ(connect.out, "");
    EXPECT_TRUE(connect.err.starts_with("● 连接失败:无法连接登录服务\n原因: refresh 失败: "))
        << connect.err;
  }
  const Answer status = run({"--status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("● 连接失败:无法连接登录服务\n原因: refresh 失败: "))
      << status.out;
  const auto state = nlohmann::json::parse(run({"--status", "--json"}).out);
  EXPECT_EQ(state["state"], "connect-failed");
  ASSERT_TRUE(state["last_error"].is_string()) << state.dump();
  EXPECT_TRUE(state["last_error"].get<std::string>().starts_with("refresh 失败: "));
  EXPECT_TRUE(state["actions"]["connect"].get<bool>());
  // The stored sign-in got no verdict: it stays for the next try.
  const auto stored = RefreshTokenStore::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("stored-refresh"));
  ASSERT_EQ(::unsetenv("OLV_KEYCLOAK"), 0);
}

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
