// "连接" and "断开" end to end: the real corvex program in a desktop session
// of its own, clicked and read over the session bus as a tray host does,
// with a stored refresh token that the test identity provider honours, a
// local ticket bridge, and the real helper (in this test's own /run/corvex)
// running the stand-in tunnel program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/shell/settings.h"
#include "client/signin/keychain.h"
#include "client/tunnel/helper_client.h"
#include "protocol/messages.h"
#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/demo_sign_in.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_tray.h"
#include "tests/support/held_name_server.h"
#include "tests/support/process_tree.h"
#include "tests/support/standin_browser.h"
#include "tests/support/standin_notifications.h"

namespace corvex::test {
namespace {

// The shield the tray host would show, by its pixels.
bool shows_image(const TrayItemClient& tray, const char* image) {
  return shows_image_file(tray, std::filesystem::path(CORVEX_ICON_DIR) / image);
}

// The program in a desktop session of its own, with a tray host to click
// it, and nothing on its PATH: should it ever bypass the helper, there is no
// pkexec for it to run.
class TrayConnect : public ::testing::Test {
 protected:
  // The update check finds nothing.
  TrayConnect() { env_.set("OLV_DL", "http://127.0.0.1:9/corvex"); }

  // `idle`: the program is expected to start idle ("● 未连接"); automatic
  // mode moves on from there at once.
  void start_program(bool idle = true) {
    env_.set("PATH", nothing_.path().string());
    program_.emplace(std::vector<std::string>{CORVEX_PROGRAM}, dirs_.root() / "corvex.out",
                     dirs_.root() / "corvex.err");
    tray_.emplace(watcher_.wait_for_item());
    wait_until([&] { return tray_->menu().size() == 15 && (!idle || label_of(2) == "● 未连接"); },
               "the tray's menu");
  }

  std::string label_of(int position) const {
    return tray_->menu().at(static_cast<std::size_t>(position)).label;
  }
  void click(const std::string& label) const { tray_->click(tray_->entry(label).id); }
  void wait_for_status(const std::string& text) const {
    wait_until([&] { return label_of(2) == text; }, "the status " + text);
  }
  // Enabled states of 连接, 断开, 重连.
  std::vector<bool> actions() const {
    return {tray_->entry("连接").enabled, tray_->entry("断开").enabled,
            tray_->entry("重连").enabled};
  }
  std::string err() const { return read_file(dirs_.root() / "corvex.err"); }

  // "连接" until the tray shows `connected` with the green shield, then
  // "断开" until it shows the end with the grey one.
  void connect_and_disconnect(const std::string& connected) {
    click("连接");
    wait_for_status(connected);
    EXPECT_EQ(actions(), (std::vector<bool>{false, true, true}));
    // The icon's tooltip (the item's title, as hosts show it) follows the status line.
    EXPECT_EQ(tray_->property("Title"), "Corvex " + connected);
    wait_until([&] { return shows_image(*tray_, "tray-connected.png"); }, "the green shield");

    click("断开");
    wait_for_status("● 已断开");
    EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(tray_->property("Title"), "Corvex ● 已断开");
    wait_until([&] { return shows_image(*tray_, "tray-disconnected.png"); }, "the grey shield");
  }

  PrivateDesktopDirs dirs_;
  Keyring keyring_;
  StandIn stand_in_;
  ScopedEnv env_ = endpoint_env(stand_in_);
  TrayWatcher watcher_;
  const TempDir nothing_;
  std::optional<ChildProcess> program_;
  std::optional<TrayItemClient> tray_;
};

TEST_F(TrayConnect, ConnectWithStoredTokenShowsTheUserAndTheGreenShieldAndDisconnectEndsIt) {
  OidcProvider provider;
  env_.set("OLV_KEYCLOAK", provider.issuer_url());
  Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_TRUE(RefreshTokenStore::store(tokens->refresh_token.value()));
  ScriptedHttpServer bridge(ticket_reply("T-7"));
  env_.set("OLV_BRIDGE", bridge.url());
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  start_program();

  connect_and_disconnect(std::string("● 已连接:") + kUser);

  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].conf.find("username = alice\npassword = T-7\n"), std::string::npos)
      << runs[0].conf;
  EXPECT_TRUE(runs[0].got_sigterm);
  const std::string out = read_file(dirs_.root() / "corvex.out");
  EXPECT_NE(out.find("[openfortivpn] INFO:   Tunnel is up and running.\n"), std::string::npos)
      << out;
  // No failure was logged, apart from the update check's (nothing serves it).
  std::istringstream lines(err());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[corvex] ")) {
      EXPECT_TRUE(line.starts_with("[corvex] 自动检查更新失败: ")) << line;
    }
  }
}

// A tunnel the helper ran before this program started (another session of
// it, say): connect shows it, disconnect ends it and the tray with it.
TEST_F(TrayConnect, DisconnectOfAnAdoptedTunnelEndsInTheGreyShield) {
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), protocol::encode_connect({{.host = kGatewayHost,
                                                                .port = "443",
                                                                .username = "bob",
                                                                .ticket = "T-0",
                                                                .trusted_cert = kCert}})),
            0);
  LineStream lines(tunnel.get());
  while (auto line = lines.next()) {
    if (line->find("Tunnel is up") != std::string::npos) break;
  }
  start_program();

  connect_and_disconnect("● 已连接(既有隧道)");
  EXPECT_NO_THROW(lines.rest()) << "the helper ended the tunnel";
}

// Something at the helper's path that takes no connection (a stuck helper
// whose queue is full): "退出" still ends the program, and says why the
// tunnel's stop could not be confirmed.
TEST_F(TrayConnect, QuitEndsTheProgramEvenWhenTheHelperDoesNotAnswer) {
  UniqueFd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, protocol::kSocketPath, sizeof protocol::kSocketPath);
  ASSERT_EQ(::bind(stuck.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck.get(), 0), 0);
  const UniqueFd queued = connect_unix();  // the one place in its queue
  start_program();

  click("退出");
  EXPECT_EQ(program_->wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(err().find("[corvex] 退出时断开失败: 连助手失败: "), std::string::npos) << err();
  EXPECT_NE(err().find(",照常退出\n"), std::string::npos) << err();
}

// "断开" while the flow sits in the gateway's name lookup (a slow name
// server, held here for the whole test): the flow ends at once, and no
// tunnel starts after it.
TEST_F(TrayConnect, DisconnectDuringAHeldGatewayLookupEndsWithoutATunnel) {
  HeldNameServer names;  // before the program starts: it resolves through it
  OidcProvider provider;
  env_.set("OLV_KEYCLOAK", provider.issuer_url());
  Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_TRUE(RefreshTokenStore::store(tokens->refresh_token.value()));
  ScriptedHttpServer bridge(ticket_reply("T-7"));
  env_.set("OLV_BRIDGE", bridge.url());
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  start_program();

  click("连接");
  std::string asked;
  ASSERT_TRUE(names.wait_for_query(std::chrono::seconds(30), &asked));
  EXPECT_EQ(asked, kGatewayHost);
  wait_for_status(std::string("● 连接中:") + kUser + "…");

  click("断开");
  wait_for_status("● 已断开");
  EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(stand_in_.runs().size(), 0u);
  EXPECT_FALSE(HelperClient().query_running()) << "no tunnel after the stop";
}

// ---- Automatic mode with a locked keychain ------------------------------------

// Automatic mode with a stored sign-in, as a laptop's user has it: the
// identity provider honours the token, the bridge hands out tickets, the
// helper runs the stand-in tunnel, and a notification server hears what
// the user would be told.
class TrayLockedKeychain : public TrayConnect {
 protected:
  TrayLockedKeychain() {
    env_.set("OLV_KEYCLOAK", provider_.issuer_url());
    env_.set("OLV_BRIDGE", bridge_.url());
    Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
    if (!tokens) throw std::runtime_error("demo sign-in: " + tokens.error());
    if (!RefreshTokenStore::store(tokens->refresh_token.value()))
      throw std::runtime_error("no keychain");
    Settings::save(true, false);
  }

  std::vector<std::string> notice_summaries() {
    std::vector<std::string> summaries;
    for (const auto& notice : notices_.received()) summaries.push_back(notice.summary);
    return summaries;
  }

  // The locked state: amber, "连接" on (it asks for the unlock), nothing
  // else; automatic mode still on, the token still stored, no window.
  void expect_locked_state() {
    wait_for_status("● 钥匙串已锁定");
    EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
    wait_until([&] { return shows_image(*tray_, "tray-working.png"); }, "the amber shield");
    EXPECT_TRUE(Settings::load().auto_connect);
    EXPECT_EQ(tray_->entry("自动连接(开机 + 断线重连)").toggle_state, 1);
    EXPECT_EQ(notice_summaries(), std::vector<std::string>{}) << "no 需要登录, no other notice";
    EXPECT_EQ(descendant_named(program_->pid(), "corvex-login-wi"), -1) << "no login window";
  }

  // The unlock starts the attempt within 2 s, and it connects.
  void unlock_and_expect_connected() {
    const auto unlocked = std::chrono::steady_clock::now();
    unlock_login_keyring();
    wait_until([&] { return label_of(2) != "● 钥匙串已锁定"; }, "the attempt after the unlock");
    EXPECT_LT(std::chrono::steady_clock::now() - unlocked, std::chrono::seconds(2));
    wait_for_status(std::string("● 已连接:") + kUser);
  }

  OidcProvider provider_;
  ScriptedHttpServer bridge_{ticket_reply("T-7")};
  NotificationServer notices_;
};

TEST_F(TrayLockedKeychain, StartWithTheKeychainLockedWaitsForItsUnlockAndThenConnects) {
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  lock_login_keyring();
  start_program(false);

  expect_locked_state();
  EXPECT_EQ(err().find("需先手动登录"), std::string::npos) << err();
  EXPECT_EQ(stand_in_.runs().size(), 0u);

  unlock_and_expect_connected();
  click("断开");
  wait_for_status("● 已断开");
}

TEST_F(TrayLockedKeychain,
       ADropWhileTheKeychainIsLockedKeepsAutomaticModeAndReconnectsAfterTheUnlock) {
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  start_program(false);
  wait_for_status(std::string("● 已连接:") + kUser);

  lock_login_keyring();
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  ASSERT_EQ(::kill(stand_in_.runs()[0].pid, SIGTERM), 0);  // the tunnel drops
  wait_until([&] { return notices_.received().size() == 1; }, "the drop's notice");
  const auto dropped = notice_summaries();
  wait_for_status("● 钥匙串已锁定");
  EXPECT_EQ(notice_summaries(), dropped) << "no 需要登录 after the drop's notice";
  EXPECT_TRUE(Settings::load().auto_connect);

  unlock_and_expect_connected();
  EXPECT_EQ(stand_in_.runs().size(), 2u);
  click("断开");
  wait_for_status("● 已断开");
}

// "连接" while the keychain is locked asks the Secret Service to unlock it,
// and the flow goes on once it is. gnome-keyring shows its own prompt for
// that; the password the user would type there is played by the unlock the
// login screen does, which the waiting flow sees the same way.
TEST_F(TrayLockedKeychain, ConnectWhileLockedAsksTheServiceToUnlock) {
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  lock_login_keyring();
  start_program(false);
  wait_for_status("● 钥匙串已锁定");

  click("连接");
  wait_until(
      [&] {
        return read_file(dirs_.root() / "corvex.out").find("[corvex] 钥匙串已锁定 → 请求解锁\n") !=
               std::string::npos;
      },
      "the unlock request");
  unlock_and_expect_connected();
  click("断开");
  wait_for_status("● 已断开");
}

// Behind a captive portal (the organisation's probe redirects): the real
// menu, read as a tray host reads it, offers the portal's page right below
// 重连 while the portal is there and only then; `--status --json` says so;
// nothing is asked of the bridge until the probe answers 204.
TEST_F(TrayConnect, BehindACaptivePortalTheMenuOffersItsPageUntilTheNetworkIsOpen) {
  ScriptedHttpServer probe(
      "HTTP/1.1 302 Found\r\nLocation: http://portal.invalid/login\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string probe_url = probe.url() + "/generate_204";
  write_file("/etc/corvex/corvex.conf", "[network]\nportal-probe = " + probe_url + "\n");
  const StandinBrowser browser(dirs_.root(), StandinBrowser::Mode::kRecord);
  OidcProvider provider;
  env_.set("OLV_KEYCLOAK", provider.issuer_url());
  Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_TRUE(RefreshTokenStore::store(tokens->refresh_token.value()));
  ScriptedHttpServer bridge(ticket_reply());
  env_.set("OLV_BRIDGE", bridge.url());
  HelperProcess helper({.extra = {stand_in_.env_entry()}});
  start_program();
  EXPECT_FALSE(tray_->entry("打开网络登录页…").visible);
  const auto status_json = [&] {
    const auto file = dirs_.root() / "status.json";
    ChildProcess query({CORVEX_PROGRAM, "--status", "--json"}, file, dirs_.root() / "status.err");
    EXPECT_EQ(query.wait(), 0);
    return nlohmann::json::parse(read_file(file));
  };
  EXPECT_EQ(status_json()["network"], "ok");

  click("连接");
  wait_for_status("● 此网络需要先登录");
  EXPECT_EQ(browser.wait_for_url(), probe_url) << "the user's 连接 opens the page at once";
  EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
  const auto menu = tray_->menu();
  ASSERT_GT(menu.size(), 7u);
  EXPECT_EQ(menu[6].label, "重连");
  EXPECT_EQ(menu[7].label, "打开网络登录页…");
  EXPECT_TRUE(menu[7].visible);
  EXPECT_TRUE(menu[7].enabled);
  const auto state = status_json();
  EXPECT_EQ(state["network"], "portal");
  EXPECT_EQ(state["state"], "captive-portal");

  click("打开网络登录页…");
  wait_until([&] { return browser.urls().size() == 2; }, "the page opened from the menu");
  EXPECT_EQ(browser.urls()[1], probe_url);
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_TRUE(stand_in_.runs().empty());

  probe.set_reply(http_reply(204, ""));
  wait_for_status(std::string("● 已连接:") + kUser);
  EXPECT_FALSE(tray_->entry("打开网络登录页…").visible);
  const auto up = status_json();
  EXPECT_EQ(up["network"], "ok");
  // The tunnel's details name the gateway the attempt itself used.
  EXPECT_EQ(up["gateway"], kGateway);
  EXPECT_EQ(up["user"], kUser);
  EXPECT_EQ(bridge.requests().size(), 1u);
  click("断开");
  wait_for_status("● 已断开");
}

}  // namespace
}  // namespace corvex::test
