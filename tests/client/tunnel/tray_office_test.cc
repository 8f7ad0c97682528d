// The company's own network through the real corvex program: its
// /etc/corvex names the stand-in beacon on loopback, the program runs in a
// desktop session and a network namespace of this test's own (its network
// changes are real interfaces and routes the kernel reports), clicked and
// read over the session bus as a tray host does, with a stored refresh
// token the test identity provider honours, a local ticket bridge, and the
// real helper running the stand-in tunnel program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/settings.h"
#include "client/signin/keychain.h"
#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/beacon_standin.h"
#include "tests/support/demo_sign_in.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_tray.h"
#include "tests/support/system_bus.h"
#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

constexpr char kInOffice[] = "● 公司网络内,无需 VPN";

// The shield the tray host would show, by its pixels.
bool shows_image(const TrayItemClient& tray, const char* image) {
  return shows_image_file(tray, std::filesystem::path(CORVEX_ICON_DIR) / image);
}

// The kernel's IPv6 set-up of a new link (duplicate address detection, its
// link-local routes) is reported as changes of the network for seconds
// after the link comes up. Off in this test's own namespace (before its
// links are made), the network changes only when the test changes it, so
// that a question to the beacon is seen to come from those changes alone.
struct Ipv4Only {
  Ipv4Only() {
    for (const char* scope : {"all", "default"}) {
      write_file(std::string("/proc/sys/net/ipv6/conf/") + scope + "/disable_ipv6", "1\n");
    }
  }
};

// Automatic mode with a stored sign-in, on a laptop whose organisation names
// the beacon; the network is "wifi0" with its default route.
class TrayOffice : public ::testing::Test {
 protected:
  TrayOffice() {
    env_.set("OLV_DL", "http://127.0.0.1:9/corvex");
    env_.set("OLV_KEYCLOAK", provider_.issuer_url());
    env_.set("OLV_BRIDGE", bridge_.url());
    Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
    if (!tokens) throw std::runtime_error("demo sign-in: " + tokens.error());
    token_ = tokens->refresh_token.value();
    if (!RefreshTokenStore::store(token_)) throw std::runtime_error("no keychain");
    Settings::save(true, false);
    // The helper's fixture gave this test process an /etc/corvex of its own.
    write_file("/etc/corvex/corvex.conf", "[trusted-network]\nbeacon = " + beacon_.address() +
                                              "\nbeacon-cert = " + std::string(64, 'c') + "," +
                                              beacon_.first_digest() + "\n");
  }

  // Nothing on the program's PATH: should it ever bypass the helper, there
  // is no pkexec for it to run. The test's own (for ip) is given back.
  void start_program() {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    env_.set("PATH", nothing_.path().string());
    program_.emplace(std::vector<std::string>{CORVEX_PROGRAM}, dirs_.root() / "corvex.out",
                     dirs_.root() / "corvex.err");
    env_.set("PATH", path);
    tray_.emplace(watcher_.wait_for_item());
  }

  std::string status() const { return tray_->menu().at(2).label; }
  void click(const std::string& label) const { tray_->click(tray_->entry(label).id); }
  void wait_for_status(const std::string& text) const {
    wait_until([&] { return tray_->menu().size() == 15 && status() == text; },
               "the status " + text);
  }
  std::vector<bool> actions() const {
    return {tray_->entry("连接").enabled, tray_->entry("断开").enabled,
            tray_->entry("重连").enabled};
  }
  std::string out() const { return read_file(dirs_.root() / "corvex.out"); }

  nlohmann::json status_json() const {
    const auto file = dirs_.root() / "status.json";
    ChildProcess query({CORVEX_PROGRAM, "--status", "--json"}, file, dirs_.root() / "status.err");
    EXPECT_EQ(query.wait(), 0);
    return nlohmann::json::parse(read_file(file));
  }

  // In the office: the grey state with only "连接", the beacon asked once,
  // and nothing else asked of anyone: no refresh grant (it would have
  // replaced the stored token and said so), no ticket, no tunnel.
  void expect_in_office() {
    wait_for_status(kInOffice);
    EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
    wait_until([&] { return shows_image(*tray_, "tray-disconnected.png"); }, "the grey shield");
    EXPECT_EQ(beacon_.connections(), 1) << out();
    EXPECT_EQ(bridge_.requests().size(), 0u);
    EXPECT_EQ(stand_in_.runs().size(), 0u);
    EXPECT_EQ(stored_token(), token_);
    EXPECT_EQ(out().find("refresh token 已存入钥匙串"), std::string::npos) << out();
    const nlohmann::json state = status_json();
    EXPECT_EQ(state["state"], "trusted-network");
    EXPECT_TRUE(state["trusted_network"].get<bool>());
  }

  PrivateSystemBus system_bus_;  // nobody on it: GIO follows the kernel's routes
  Ipv4Only ipv4_only_;
  TestNetwork network_;
  PrivateDesktopDirs dirs_;
  Keyring keyring_;
  StandIn stand_in_;
  ScopedEnv env_ = endpoint_env(stand_in_);
  OidcProvider provider_;
  ScriptedHttpServer bridge_{ticket_reply("T-7")};
  BeaconStandIn beacon_;
  HelperProcess helper_{{.extra = {stand_in_.env_entry()}}};
  TrayWatcher watcher_;
  const TempDir nothing_;
  std::string token_;
  std::optional<ChildProcess> program_;
  std::optional<TrayItemClient> tray_;
};

// Started in the office, automatic mode stays put, and asks the beacon
// again only when the network changes: idle, nobody connects to it. The
// user's "连接" still connects.
TEST_F(TrayOffice, InTheOfficeAutomaticModeWaitsWithoutATimerAndConnectByHandConnects) {
  start_program();
  expect_in_office();

  // The diagnostics say what the beacon answered, and when.
  const auto report = dirs_.root() / "diagnostics.txt";
  ChildProcess export_report({CORVEX_PROGRAM, "--diagnostics", report.string()},
                             dirs_.root() / "diagnostics.out", dirs_.root() / "diagnostics.err");
  ASSERT_EQ(export_report.wait(), 0);
  const std::string diagnostics = read_file(report);
  const auto section =
      diagnostics.find("== 公司网络信标 ==\n最近结果: 公司网络内(证书摘要在列)\n探测时间: 20");
  EXPECT_NE(section, std::string::npos) << diagnostics;

  // Idle for a while: no timer asks the beacon.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(beacon_.connections(), 1) << out();
  EXPECT_EQ(status(), kInOffice);

  click("连接");
  wait_for_status(std::string("● 已连接:") + kUser);
  EXPECT_EQ(actions(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(beacon_.connections(), 1) << "a connect by hand asks no beacon";
  EXPECT_EQ(bridge_.requests().size(), 1u);
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(status_json()["trusted_network"].get<bool>()) << "still the office";

  click("断开");
  wait_for_status("● 已断开");
}

// Leaving the office: the network changes (Wi-Fi to cable) and the beacon
// no longer answers; automatic mode connects as anywhere else.
TEST_F(TrayOffice, LeavingTheOfficeConnects) {
  start_program();
  expect_in_office();

  beacon_.answer(BeaconStandIn::Answer::kRefusal);
  network_.switch_to_cable();
  wait_for_status(std::string("● 已连接:") + kUser);
  EXPECT_GE(beacon_.connections(), 1);
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_FALSE(status_json()["trusted_network"].get<bool>());
  EXPECT_NE(out().find("→ 不在公司网络内"), std::string::npos) << out();

  click("断开");
  wait_for_status("● 已断开");
}

// A network change that stays inside (the beacon still shows its
// certificate) keeps the office state, and asks the beacon once more.
TEST_F(TrayOffice, ANetworkChangeInsideTheOfficeAsksTheBeaconAgain) {
  start_program();
  expect_in_office();

  network_.switch_to_cable();
  const auto verdicts = [&] {
    const std::string text = out();
    int count = 0;
    for (auto at = text.find("→ 公司网络内"); at != std::string::npos;
         at = text.find("→ 公司网络内", at + 1))
      ++count;
    return count;
  };
  wait_until([&] { return verdicts() >= 2; }, "the beacon's answer after the change");
  EXPECT_GE(beacon_.connections(), 2);
  wait_for_status(kInOffice);
  EXPECT_EQ(actions(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(bridge_.requests().size(), 0u);
  EXPECT_EQ(stand_in_.runs().size(), 0u);
}

// Without automatic mode no flow runs, and the start asks nobody; each
// change of the network still has the beacon asked, so that `--status
// --json` tells where the machine is now.
TEST_F(TrayOffice, WithoutAFlowEachNetworkChangeAsksTheBeaconForTheStatus) {
  Settings::save(false, false);
  start_program();
  wait_for_status("● 未连接");
  EXPECT_EQ(beacon_.connections(), 0);
  EXPECT_FALSE(status_json()["trusted_network"].get<bool>());

  network_.switch_to_cable();
  wait_until([&] { return status_json()["trusted_network"].get<bool>(); },
             "the beacon's answer after the change");
  EXPECT_EQ(status(), "● 未连接") << "nothing starts";

  beacon_.answer(BeaconStandIn::Answer::kRefusal);
  network_.add_wifi_address("192.0.2.77/24");
  wait_until([&] { return !status_json()["trusted_network"].get<bool>(); },
             "the beacon's silence after the next change");
  EXPECT_EQ(bridge_.requests().size(), 0u);
  EXPECT_EQ(stand_in_.runs().size(), 0u);
}

}  // namespace
}  // namespace corvex::test
