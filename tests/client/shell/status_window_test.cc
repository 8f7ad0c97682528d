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
#include <string>
#include <thread>
#include <vector>

#include "client/signin/keychain.h"
#include "tests/support/desktop_program.h"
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

using StatusWindowTest = test::DesktopProgram;
using test::Answer;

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

}  // namespace
}  // namespace corvex
