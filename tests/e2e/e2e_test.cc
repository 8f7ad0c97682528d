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
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/client/update/update_fixture.h"
#include "tests/support/e2e_desktop.h"
#include "tests/support/e2e_helper_tap.h"
#include "tests/support/e2e_login.h"
#include "tests/support/e2e_stack.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

using test::wait_until;
using Actions = std::array<bool, 3>;  // connect, disconnect, reconnect enabled

constexpr char kAuto[] = "自动连接(开机 + 断线重连)";

std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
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
    test::write_file(artefacts_ / (std::to_string(++saved_) + "-" + state + ".txt"),
                     desktop_.picture());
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
  EXPECT_EQ(world_.statuses(), (std::vector<std::string>{"● 未连接", "● 登录中…", "● 领票中…",
                                                         "● 连接中:demo…", "● 已连接:demo"}));
  wait_until([&] { return !world_.login_window_exists(); }, "the login window to close");
  EXPECT_NE(world_.program().output().find("[openfortivpn] INFO:   Tunnel is up and running.\n"),
            std::string::npos);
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
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"sigterm", "exit 0"}))
      << "the simulator was stopped, and logged out";
  EXPECT_EQ(world_.program().errors().find("[corvex]"), std::string::npos)
      << world_.program().errors();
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
  EXPECT_EQ(std::set<std::string>(ups.begin(), ups.end()).size(), 3u)
      << "every tunnel had a ticket of its own";
  EXPECT_EQ(stack.simulators().size(), 1u);
  EXPECT_FALSE(world_.login_window_exists());
}

// A command of a later start, run against the running program.
struct Answer {
  int status = -1;
  std::string out;
};

Answer run_command(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
  static int runs = 0;
  const auto folder = dir / ("command-" + std::to_string(++runs));
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv{CORVEX_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::ChildProcess command(argv, folder / "out", folder / "err");
  Answer answer;
  answer.status = command.wait();
  answer.out = test::read_file(folder / "out");
  return answer;
}

// The identity provider writes down every secret it hands out
// (tests/oidc/server.js); set before the stack starts it.
struct IssuedSecrets {
  IssuedSecrets() { ::setenv("CORVEX_OIDC_ISSUED", path().c_str(), 1); }
  ~IssuedSecrets() { ::unsetenv("CORVEX_OIDC_ISSUED"); }
  std::filesystem::path path() const { return dir / "issued"; }
  test::TempDir dir;
};

class EndToEndFaces : public ::testing::Test {
 protected:
  IssuedSecrets issued_;
  EndToEndWorld world_;
};

// The status from the command line while a tunnel is up and after, and the
// diagnostics after a sign-in in the window, a connect, a refresh of the
// stored sign-in and a second connect: no secret any server handed out is in
// them.
TEST_F(EndToEndFaces, StatusShowsTheTunnelAndDiagnosticsHoldNoSecret) {
  auto& desktop = world_.desktop();
  const auto dir = desktop.dirs().root();
  desktop.start();
  desktop.toggle(kAuto);
  desktop.click("连接");
  world_.sign_in_in_window();
  world_.wait_for_status("● 已连接:demo");
  desktop.program().wait_for_output("[corvex] refresh token 已存入钥匙串\n");
  std::vector<std::string> tickets{test::read_file(protocol::kConfPath)};

  // The simulator names the address and the name server after the ticket
  // was taken; the status follows its lines.
  nlohmann::json up;
  wait_until(
      [&] {
        const Answer answer = run_command(dir, {"--status", "--json"});
        up = nlohmann::json::parse(answer.out);
        return answer.status == 0 && up["address"].is_string() && up["dns_via"].is_string();
      },
      "the tunnel's address in the status");
  EXPECT_EQ(up["status"], "● 已连接:demo");
  EXPECT_EQ(up["state"], "connected");
  EXPECT_EQ(up["user"], "demo");
  EXPECT_EQ(up["gateway"], world_.stack().bridge().gateway());
  EXPECT_EQ(up["address"], "10.212.134.200");
  EXPECT_EQ(up["dns"], nlohmann::json({"10.212.134.1", "10.212.134.2"}));
  EXPECT_EQ(up["search_domains"], nlohmann::json({"corp.example", "lab.corp.example"}));
  // This machine's lookups do not go through systemd-resolved, so the helper
  // leaves the DNS to openfortivpn.
  EXPECT_EQ(up["dns_via"], "openfortivpn");
  EXPECT_EQ(up["interface"], "ppp0");
  EXPECT_TRUE(up["since"].is_string());
  EXPECT_TRUE(up["automatic"].get<bool>());
  const Answer text = run_command(dir, {"--status"});
  EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1), "● 已连接:demo\n");
  EXPECT_NE(text.out.find("地址: 10.212.134.200\n"), std::string::npos) << text.out;

  // Connecting again with the stored sign-in: a refresh, a new ticket, a new tunnel.
  const std::size_t before = world_.statuses().size();
  EXPECT_EQ(run_command(dir, {"--disconnect"}).status, 0);
  const std::size_t first_down = world_.wait_for_status("● 已断开", before);
  // With --wait the command returns once the tunnel is up, and says so.
  const Answer connected = run_command(dir, {"--connect", "--wait"});
  EXPECT_EQ(connected.status, 0);
  EXPECT_EQ(connected.out, "● 已连接:demo\n");
  world_.wait_for_status("● 刷新登录…", before);
  world_.wait_for_status("● 已连接:demo", before);
  tickets.push_back(test::read_file(protocol::kConfPath));

  const auto report_file = dir / "diagnostics.txt";
  const Answer exported = run_command(dir, {"--diagnostics", report_file.string()});
  ASSERT_EQ(exported.status, 0);
  const std::string report = test::read_file(report_file);
  EXPECT_NE(report.find("[openfortivpn] INFO:   Tunnel is up and running."), std::string::npos)
      << report;

  std::vector<std::string> secrets{test::OidcProvider::kDemoPassword};
  for (const std::string& conf : tickets) {
    const auto at = conf.find("password = ");
    ASSERT_NE(at, std::string::npos) << conf;
    secrets.push_back(conf.substr(at + 11, conf.find('\n', at) - at - 11));
  }
  std::istringstream issued(test::read_file(issued_.path()));
  int handed_out = 0;
  for (std::string line; std::getline(issued, line);) {
    if (line.empty()) continue;
    secrets.push_back(line);
    ++handed_out;
  }
  // A code, and tokens for it and for the refresh: access, refresh and ID
  // tokens each time.
  EXPECT_GE(handed_out, 7);
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(report.find(secret), std::string::npos) << "a secret in the diagnostics: " << secret;
    // A part of a long one would give it away as well.
    EXPECT_EQ(report.find(secret.substr(secret.size() / 2)), std::string::npos) << secret;
  }

  // Without a tunnel the details are gone.
  EXPECT_EQ(run_command(dir, {"--disconnect"}).status, 0);
  world_.wait_for_status("● 已断开", first_down + 1);
  const auto down = nlohmann::json::parse(run_command(dir, {"--status", "--json"}).out);
  EXPECT_EQ(down["state"], "disconnected");
  for (const char* key : {"gateway", "user", "address", "since"})
    EXPECT_TRUE(down[key].is_null()) << key;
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
