// The connect flow behind a captive portal, for both sources: a stand-in
// NetworkManager on a private system bus whose connectivity check says
// portal, and the organisation's probe (a local HTTP stand-in) that
// redirects until told to answer 204. The rest is real: the helper with
// the stand-in tunnel program, the identity provider, the keychain, a
// notification server and a browser that notes the URLs it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/notifier.h"
#include "client/signin/keychain.h"
#include "client/tunnel/captive_portal.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/system_events.h"
#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/standin_browser.h"
#include "tests/support/standin_networkmanager.h"
#include "tests/support/standin_notifications.h"
#include "tests/support/system_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using NM = StandInNetworkManager;

constexpr char kPortalStatus[] = "● 此网络需要先登录";

ReceivedNotification notice(const std::string& summary, const std::string& body) {
  return {"Corvex", "corvex", summary, body, "corvex"};
}
const ReceivedNotification kPortalNotice =
    notice("此网络需要先登录", "打开网络登录页并登录后,Corvex 会自动连接。");
const ReceivedNotification kConnectedNotice = notice("VPN 已连接", std::string("已连接:") + kUser);

std::string redirect_to_login() {
  return "HTTP/1.1 302 Found\r\nLocation: http://portal.invalid/login\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

class CaptivePortalFlowTest : public FlowTest {
 protected:
  // With `portal_from_network_manager` a stand-in NetworkManager owns its
  // name before GIO's monitor first looks (GIO keeps one monitor per
  // process), saying portal; otherwise GIO reads the kernel's routes.
  explicit CaptivePortalFlowTest(bool portal_from_network_manager = false) {
    if (portal_from_network_manager)
      nm_.emplace(system_bus_, NM::kConnectivityPortal, NM::kStateConnectedSite);
    tray_.on_ui([this] {
      watch_ = NetworkWatch::start();
      system_->follow_network(watch_);
    });
  }

  // The organisation's files (this test process has its own /etc/corvex).
  void organisation(const std::string& text) { write_file("/etc/corvex/corvex.conf", text); }
  void use_probe() { organisation("[network]\nportal-probe = " + probe_url() + "\n"); }
  std::string probe_url() const { return probe_.url() + "/generate_204"; }

  // Every notice, checked to be complete by one the test sends last.
  std::vector<ReceivedNotification> notices() {
    Notifier::sign_in_needed();
    for (std::size_t count = 1;; ++count) {
      if (!notices_.wait_for(count, kWaitLimit)) {
        ADD_FAILURE() << "the last notice did not arrive";
        return notices_.received();
      }
      auto received = notices_.received();
      if (received.back().summary == "需要登录") {
        received.pop_back();
        return received;
      }
    }
  }

  // Behind the portal: nothing was asked of the identity server (the stored
  // token is the one stored), the bridge or the gateway; the entry is shown
  // and the user was told once.
  void expect_held_back(const std::optional<std::string>& stored) {
    EXPECT_EQ(stored_token(), stored);
    EXPECT_THAT(bridge_->requests(), IsEmpty());
    EXPECT_THAT(stand_in_.runs(), IsEmpty());
    ASSERT_TRUE(tray_.wait_for("portal shown"));
    ASSERT_TRUE(notices_.wait_for(1, kWaitLimit));
  }

  // Once open: connected within five seconds of the change, the entry
  // hidden, and the portal's notice replaced by "VPN 已连接".
  void expect_connects_after(std::chrono::steady_clock::time_point opened) {
    ASSERT_TRUE(tray_.wait_for(status("● 刷新登录…")));
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 6s)
        << "the attempt starts within the five seconds of a look again";
    ASSERT_TRUE(tray_.wait_connected());
    const auto entries = tray_.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "portal shown"), 1);
    // The entry goes with the portal's status line.
    const auto refreshing = std::find(entries.begin(), entries.end(), status("● 刷新登录…"));
    ASSERT_NE(refreshing, entries.end());
    ASSERT_NE(refreshing + 1, entries.end());
    EXPECT_EQ(*(refreshing + 1), "portal hidden");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "portal hidden"), 1);
    disconnect();
  }

  TestNetwork network_;
  PrivateSystemBus system_bus_;
  NotificationServer notices_;
  StandinBrowser browser_{dirs_.root() / "browser", StandinBrowser::Mode::kRecord};
  ScriptedHttpServer probe_{redirect_to_login()};
  std::optional<NM> nm_;
  std::shared_ptr<NetworkWatch> watch_;
};

// NetworkManager's check says portal (Connectivity 2 with State 60): GIO's
// verdict holds the flow back until NetworkManager says full (4, 70).
class NetworkManagerPortalTest : public CaptivePortalFlowTest {
 protected:
  NetworkManagerPortalTest() : CaptivePortalFlowTest(true) {}
};

TEST_F(NetworkManagerPortalTest, AutomaticModeWaitsBehindThePortalAndConnectsOnceItIsOpen) {
  ASSERT_EQ(watch_->connectivity(), NetworkWatch::Connectivity::kPortal);
  use_stored_demo_token();
  const auto stored = stored_token();

  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status(kPortalStatus)));
  EXPECT_EQ(tray_.entries(), concat({working(),
                                     {status(kPortalStatus), "portal shown",
                                      actions(true, false, false), icon(TrayIconKind::kWorking)}}));
  expect_held_back(stored);
  EXPECT_THAT(browser_.urls(), IsEmpty()) << "no page opens by itself";

  // "连接" looks again at once; the portal is still there, so its page opens
  // (a plain-http address: no probe is set).
  tray_.on_ui([this] { connection().start_connect(true); });
  EXPECT_EQ(browser_.wait_for_url(kWaitLimit), CaptivePortal::kFallbackPage);
  expect_held_back(stored);

  const auto opened = std::chrono::steady_clock::now();
  nm_->set(NM::kConnectivityFull, NM::kStateConnectedGlobal);
  expect_connects_after(opened);
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(bridge_->requests().size(), 1u);
  EXPECT_EQ(notices(), (std::vector<ReceivedNotification>{kPortalNotice, kConnectedNotice}));
  const auto ids = notices_.ids();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[1].replaces, ids[0].id) << "the connect replaces the portal's notice";
}

TEST_F(CaptivePortalFlowTest, TheProbesRedirectHoldsAClickedConnectBackAndOpensItsPage) {
  use_stored_demo_token();
  use_probe();
  const auto stored = stored_token();

  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_for(status(kPortalStatus)));
  EXPECT_EQ(browser_.wait_for_url(kWaitLimit), probe_url());
  expect_held_back(stored);
  EXPECT_EQ(sign_in_calls(), 0) << "no login window behind a portal";
  const auto& asked = probe_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().method, "GET");
  EXPECT_EQ(asked.front().target, "/generate_204");

  const auto opened = std::chrono::steady_clock::now();
  probe_.set_reply(http_reply(204, ""));
  expect_connects_after(opened);
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(notices(), (std::vector<ReceivedNotification>{kPortalNotice, kConnectedNotice}));
}

// Sensing adds no timer while the network is open: the probe is asked before
// the attempt and then not again while the tunnel runs or the tray is idle.
TEST_F(CaptivePortalFlowTest, AnOpenNetworkIsProbedOnlyBeforeTheAttempt) {
  use_stored_demo_token();
  use_probe();
  probe_.set_reply(http_reply(204, ""));
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_EQ(probe_.requests().size(), 1u);
  std::this_thread::sleep_for(CaptivePortal::kRecheckInterval + 2s);
  EXPECT_EQ(probe_.requests().size(), 1u) << "while the tunnel runs";
  disconnect();
  ASSERT_TRUE(flow->finish());
  std::this_thread::sleep_for(CaptivePortal::kRecheckInterval + 2s);
  EXPECT_EQ(probe_.requests().size(), 1u) << "while idle";
  const auto entries = tray_.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), status(kPortalStatus)), 0);
  EXPECT_THAT(notices(), IsEmpty());
}

// The hotel's session runs out under a running tunnel: the tunnel ends, and
// its own retry finds the portal and waits there instead of failing at the
// portal's answers; once the portal lets the network through the tunnel is
// back, with its notice replacing the portal's.
TEST_F(CaptivePortalFlowTest, APortalThatAppearsUnderTheTunnelIsWaitedForByItsRetry) {
  use_stored_demo_token();
  use_probe();
  probe_.set_reply(http_reply(204, ""));
  stand_in_.set_plan(kGatewayHost, "out INFO:   Tunnel is up and running.\npause 3000\nexit 0\n");
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  probe_.set_reply(redirect_to_login());

  ASSERT_TRUE(tray_.wait_for(status(kPortalStatus)));
  EXPECT_EQ(bridge_->requests().size(), 1u) << "no ticket is asked of the portal";
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  ASSERT_TRUE(tray_.wait_for("portal shown"));

  const auto opened = std::chrono::steady_clock::now();
  probe_.set_reply(http_reply(204, ""));
  ASSERT_TRUE(tray_.wait_for(status("● 刷新登录…"), 2));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 6s);
  ASSERT_TRUE(tray_.wait_connected(2));
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(bridge_->requests().size(), 2u);
  EXPECT_EQ(notices(),
            (std::vector<ReceivedNotification>{notice("VPN 已断开", "隧道意外断开,正在自动重连…"),
                                               kPortalNotice, kConnectedNotice}));
}

// Between flows the probe is asked only when the network has just become
// open (here: its default route came back), not for the monitor's other
// reports, and not while a flow runs (it looks for itself).
TEST_F(CaptivePortalFlowTest, BetweenFlowsTheProbeIsAskedOnlyAtAChangeOfTheNetwork) {
  use_probe();
  NetworkWatch::Subscription between;
  tray_.on_ui([&] { between = CaptivePortal::follow_between_flows(tray_.shell(), watch_); });
  std::this_thread::sleep_for(CaptivePortal::kRecheckInterval + 1s);
  EXPECT_THAT(probe_.requests(), IsEmpty()) << "no change, no probe";

  network_.remove_default_route();
  wait_until([&] { return !watch_->usable(); }, "the network gone");
  network_.restore_default_route();
  wait_until([&] { return !probe_.requests().empty(); }, "the probe after the change");
  std::this_thread::sleep_for(CaptivePortal::kRecheckInterval + 1s);
  const std::size_t after_change = probe_.requests().size();
  EXPECT_EQ(after_change, 1u) << "one look when the network came back";

  // While a flow runs, the flow alone asks (before its attempt).
  use_stored_demo_token();
  probe_.set_reply(http_reply(204, ""));
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_EQ(probe_.requests().size(), after_change + 1);
  disconnect();
  ASSERT_TRUE(flow->finish());
}

// Leaving the hotel: the network goes away while the flow waits behind its
// portal. Without a network the portal's silence tells nothing (here the
// probe, on loopback, would even answer 204): the flow waits on until a
// network is back, and looks again then.
TEST_F(CaptivePortalFlowTest, ANetworkGoneBehindThePortalIsLookedAtAgainOnceOneIsBack) {
  use_stored_demo_token();
  use_probe();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status(kPortalStatus)));

  network_.remove_default_route();
  wait_until([&] { return !watch_->usable(); }, "the network gone");
  probe_.set_reply(http_reply(204, ""));
  std::this_thread::sleep_for(CaptivePortal::kRecheckInterval + 1s);
  EXPECT_THAT(bridge_->requests(), IsEmpty());
  EXPECT_EQ(tray_.entries().back(), icon(TrayIconKind::kWorking)) << "still the portal's look";

  network_.restore_default_route();
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(bridge_->requests().size(), 1u);
}

// With the organisation's policy off, a redirecting probe is not even asked.
TEST_F(CaptivePortalFlowTest, PolicyOffConnectsAsWithoutPortalSensing) {
  use_stored_demo_token();
  organisation("[policy]\ncaptive-portal = off\n[network]\nportal-probe = " + probe_url() + "\n");
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_THAT(probe_.requests(), IsEmpty());
  EXPECT_THAT(browser_.urls(), IsEmpty());
}

}  // namespace
}  // namespace corvex::test
