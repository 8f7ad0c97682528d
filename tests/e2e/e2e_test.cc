// The whole road of a connect as a user lives it. The real corvex runs in a
// desktop session of its own (Xvfb, a private session bus, gnome-keyring);
// the test reads and clicks its tray menu over D-Bus as a tray host does and
// types into its login window through the X server. Behind it runs the demo
// stack: the test identity provider, the demo ticket bridge and the real
// corvex-helper (in this process's private /run/corvex) with the gateway
// simulator in place of openfortivpn.
//
// Each test saves a text picture of the menu in every state it passes and a
// screenshot of the filled-in login window under
// <build>/tests/e2e/artefacts/<test name>/.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/support/e2e_desktop.h"
#include "tests/support/e2e_helper_tap.h"
#include "tests/support/e2e_login.h"
#include "tests/support/e2e_stack.h"
#include "tests/client/update/update_fixture.h"

namespace corvex {
namespace {

using test::wait_until;
using Actions = std::array<bool, 3>;  // connect, disconnect, reconnect enabled

constexpr char kAuto[] = "自动连接(开机 + 断线重连)";

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The stack, the desktop and the artefacts of one test.
class EndToEndWorld {
 public:
  EndToEndWorld() : artefacts_(artefact_dir()) {
    stack_.export_client_env();
    std::filesystem::remove_all(artefacts_);
    std::filesystem::create_directories(artefacts_);
  }

  test::DemoStack& stack() { return stack_; }
  test::CorvexDesktop& desktop() { return desktop_; }
  test::CorvexProgram& program() { return desktop_.program(); }
  std::vector<std::string> statuses() const { return desktop_.statuses().texts(); }
  std::size_t wait_for_status(const std::string& text, std::size_t from = 0) const {
    return desktop_.statuses().wait_for(text, from);
  }

  // Saves the menu's picture as "<n>-<state>.txt".
  void save_menu(const std::string& state) {
    test::write_file(artefacts_ / (std::to_string(++saved_) + "-" + state + ".txt"), desktop_.picture());
  }

  // Checks the login window the program opened and signs the demo user in.
  void sign_in_in_window() {
    const auto window = login_.wait_for_window();
    EXPECT_EQ(window.title, "飞书登录 — Corvex");
    EXPECT_EQ(window.width, 480);
    EXPECT_EQ(window.height, 660);
    login_.wait_for_sign_in_form(window);
    login_.sign_in(window, test::OidcProvider::kDemoUser, test::OidcProvider::kDemoPassword,
                   artefacts_ / "login-window.png");
  }
  bool login_window_exists() const { return login_.window_exists(); }

  // The tray in a state: the icon and the three connection items.
  void expect_tray(const std::string& icon, Actions expected) {
    desktop_.wait_for_icon(icon);
    EXPECT_EQ(test::actions(desktop_.menu()), expected) << desktop_.picture();
  }

  // The simulator has ended and the helper has let go of it (a zombie's
  // command line is empty, so the scan alone would pass early).
  void wait_for_tunnel_gone() {
    wait_until([&] { return stack_.simulators().empty() && !stack_.helper_holds_tunnel(); },
               "the gateway simulator to end", std::chrono::minutes(1));
  }

 private:
  static std::filesystem::path artefact_dir() {
    return std::filesystem::path(CORVEX_ARTEFACT_DIR) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::filesystem::path artefacts_;
  int saved_ = 0;
  test::CorvexDesktop desktop_{{.program = CORVEX_PROGRAM, .echo = false, .on_status = {}}};
  test::DemoStack stack_{CORVEX_PROGRAM_VERSION};
  test::LoginWindowDriver login_{desktop_.dirs().root()};
};

class EndToEnd : public ::testing::Test {
 protected:
  EndToEndWorld world_;
};

TEST_F(EndToEnd, FirstConnectSignsInInTheWindowAndDisconnectEndsTheTunnel) {
  auto& stack = world_.stack();
  auto& desktop = world_.desktop();
  desktop.start();
  world_.save_menu("started");

  // The bridge and the gateway hold their answers until the test has seen
  // the state before each.
  stack.hold_tickets(true);
  stack.hold_logins(true);
  desktop.click("连接");
  world_.sign_in_in_window();

  world_.wait_for_status("● 领票中…");
  world_.expect_tray("working", {false, true, false});
  world_.save_menu("fetching-ticket");
  stack.hold_tickets(false);

  world_.wait_for_status("● 连接中:demo…");
  world_.expect_tray("working", {false, true, false});
  world_.save_menu("connecting");
  stack.hold_logins(false);

  world_.wait_for_status("● 已连接:demo");
  world_.expect_tray("connected", {false, true, true});
  world_.save_menu("connected");
  EXPECT_EQ(world_.statuses(),
            (std::vector<std::string>{"● 未连接", "● 登录中…", "● 领票中…", "● 连接中:demo…", "● 已连接:demo"}));
  wait_until([&] { return !world_.login_window_exists(); }, "the login window to close");
  EXPECT_NE(world_.program().output().find("[openfortivpn] INFO:   Tunnel is up and running.\n"), std::string::npos);
  EXPECT_EQ(stack.simulators().size(), 1u);
  EXPECT_EQ(with_prefix(stack.simulator().events(), "up "), std::vector<std::string>{"up #1 demo"});
  EXPECT_FALSE(desktop.refresh_token_stored()) << "automatic mode is off: the sign-in is not kept";

  // The simulator stays while the tunnel goes down, until released.
  stack.simulator().hold_exit(true);
  const std::size_t before_disconnect = world_.statuses().size();
  desktop.click("断开");
  world_.wait_for_status("● 断开中…", before_disconnect);
  world_.save_menu("disconnecting");
  stack.simulator().hold_exit(false);

  world_.wait_for_status("● 已断开", before_disconnect);
  world_.expect_tray("disconnected", {true, false, false});
  world_.save_menu("disconnected");
  world_.wait_for_tunnel_gone();
  EXPECT_FALSE(std::filesystem::exists(protocol::kConfPath));
  const auto events = stack.simulator().events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), (std::vector<std::string>{"sigterm", "exit 0"}))
      << "the simulator was stopped, and logged out";
  EXPECT_EQ(world_.program().errors().find("[corvex]"), std::string::npos) << world_.program().errors();
}

TEST_F(EndToEnd, AutomaticModeKeepsTheSignInConnectsAfterARestartAndReconnectsAfterADrop) {
  auto& stack = world_.stack();
  auto& desktop = world_.desktop();
  desktop.start();
  desktop.toggle(kAuto);
  desktop.click("连接");
  world_.sign_in_in_window();
  world_.wait_for_status("● 已连接:demo");
  desktop.program().wait_for_output("[corvex] refresh token 已存入钥匙串\n");
  EXPECT_TRUE(desktop.refresh_token_stored());
  world_.save_menu("connected-automatic-mode");

  // "退出" while connected: the helper is told to stop the tunnel while the
  // program still runs, then the program ends with status 0.
  {
    test::HelperSocketTap tap(desktop.program().pid());
    desktop.click("退出");
    const auto seen = tap.wait();
    EXPECT_EQ(seen.request, "{\"cmd\":\"disconnect\"}\n");
    EXPECT_TRUE(seen.client_running) << "the disconnect request came after the program had ended";
    EXPECT_EQ(seen.reply, "{\"ok\":true}\n");
    EXPECT_EQ(desktop.program().wait(), 0) << desktop.program().errors();
  }
  world_.wait_for_tunnel_gone();
  EXPECT_EQ(stack.simulator().events().back(), "exit 0");

  // Started again, it signs in with the stored token and connects without
  // a window.
  desktop.start();
  desktop.program().wait_for_output("[corvex] 自动模式 + 钥匙串有 refresh → 启动自动连接\n");
  world_.wait_for_status("● 已连接:demo");
  world_.expect_tray("connected", {false, true, true});
  world_.save_menu("connected-after-restart");
  for (const auto& text : world_.statuses()) EXPECT_NE(text, "● 登录中…");
  EXPECT_FALSE(world_.login_window_exists());

  // The gateway drops the tunnel: the program waits, then reconnects with a
  // new ticket. Tickets are held so that the state between stays visible.
  stack.hold_tickets(true);
  const std::size_t before_drop = world_.statuses().size();
  stack.simulator().drop();
  world_.wait_for_status("● 重连中(等 2s)…", before_drop);
  world_.save_menu("waiting-to-reconnect");
  world_.wait_for_status("● 领票中…", before_drop);
  world_.expect_tray("working", {false, true, false});
  stack.hold_tickets(false);
  world_.wait_for_status("● 已连接:demo", before_drop);
  world_.expect_tray("connected", {false, true, true});
  world_.save_menu("reconnected");

  const auto ups = with_prefix(stack.simulator().events(), "up ");
  ASSERT_EQ(ups.size(), 3u) << "first connect, after the restart, after the drop";
  EXPECT_EQ(std::set<std::string>(ups.begin(), ups.end()).size(), 3u) << "every tunnel had a ticket of its own";
  EXPECT_EQ(stack.simulators().size(), 1u);
  EXPECT_FALSE(world_.login_window_exists());
}

// The download server publishes a newer release: the package, its minisign
// signature and latest.json.
class EndToEndUpdate : public test::UpdateFixture {
 protected:
  EndToEndWorld world_;
};

TEST_F(EndToEndUpdate, ANewerSignedReleaseOnTheDownloadServerMarksTheUpdateItem) {
  publish("0.1.2");
  ASSERT_EQ(::setenv("OLV_DL", base().c_str(), 1), 0);
  world_.desktop().start();
  const auto marked = [&] {
    for (const auto& entry : world_.desktop().menu()) {
      if (entry.label == "🔴 升级到 v0.1.2") return entry.enabled;
    }
    return false;
  };
  wait_until(marked, "the update item's new label", std::chrono::minutes(1));
  world_.save_menu("update-available");
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/corvex/latest.json"});
}

}  // namespace
}  // namespace corvex
