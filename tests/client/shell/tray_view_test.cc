// The view that the status window and the command line read: the details
// of a connection as they come and go, and the status as JSON.
#include "client/shell/tray_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/scoped_env.h"

namespace corvex {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15T08:00:00Z

TEST(TrayView, DetailsLiveFromConnectingToTheEndOfTheTunnel) {
  TrayView view;
  EXPECT_EQ(view.state(), "disconnected");
  EXPECT_EQ(view.details(), nullptr);
  json idle = json::parse(status_json(view, true));
  EXPECT_EQ(idle["status"], "● 未连接");
  EXPECT_EQ(idle["state"], "disconnected");
  EXPECT_TRUE(idle["automatic"].get<bool>());
  for (const char* key : {"gateway", "user", "address", "dns_via", "since"})
    EXPECT_TRUE(idle[key].is_null()) << key;
  EXPECT_EQ(status_text(view), "● 未连接\n");
  EXPECT_EQ(idle["ipv6_blocked"], false);

  view.show(TrayStatus::kConnecting, "demo", "vpn.example.com:443", kStart);
  protocol::TunnelAddresses addresses;
  addresses.address = "10.212.134.200";
  addresses.servers = {"10.212.134.1"};
  addresses.domains = {"corp.example"};
  view.note_addresses(addresses);
  view.note_interface("ppp0");
  // Such lines that a gateway slips into its DNS suffix come after the
  // program's own and change nothing.
  protocol::TunnelAddresses injected;
  injected.address = "10.9.9.9";
  injected.servers = {"203.0.113.53"};
  view.note_addresses(injected);
  view.note_interface("eth0");
  EXPECT_EQ(view.details(), nullptr) << "not connected yet";
  view.show(TrayStatus::kConnected, "demo", {}, kStart + 2s);
  EXPECT_TRUE(json::parse(status_json(view, false))["dns_via"].is_null())
      << "not known before the tunnel said it is up";
  view.note_dns_via(DnsVia::kResolved);
  view.show(TrayStatus::kConnected, "demo", {}, kStart + 9s);  // every "Tunnel is up" says it again
  ASSERT_NE(view.details(), nullptr);
  const json up = json::parse(status_json(view, false));
  EXPECT_EQ(up["state"], "connected");
  EXPECT_EQ(up["user"], "demo");
  EXPECT_EQ(up["address"], "10.212.134.200");
  EXPECT_EQ(up["dns"], json({"10.212.134.1"}));
  EXPECT_EQ(up["search_domains"], json({"corp.example"}));
  EXPECT_EQ(up["interface"], "ppp0");
  EXPECT_EQ(up["dns_via"], "systemd-resolved");
  EXPECT_EQ(up["since"], "2027-01-15T08:00:02Z");
  EXPECT_FALSE(up["automatic"].get<bool>());
  EXPECT_EQ(up["gateway"], "vpn.example.com:443");
  EXPECT_EQ(status_text(view).substr(0, status_text(view).find('\n') + 1), "● 已连接:demo\n");
  EXPECT_NE(status_text(view).find("地址: 10.212.134.200\n"), std::string::npos)
      << status_text(view);
  EXPECT_NE(status_text(view).find("DNS 设置: 经 systemd-resolved\n"), std::string::npos)
      << status_text(view);
  EXPECT_EQ(up["ipv6_blocked"], false) << "until the helper said so";
  EXPECT_EQ(status_text(view).find("IPv6"), std::string::npos) << status_text(view);
  view.note_ipv6_blocked(true);
  EXPECT_EQ(json::parse(status_json(view, false))["ipv6_blocked"], true);
  EXPECT_NE(status_text(view).find("隧道外的 IPv6: 已阻断\n"), std::string::npos)
      << status_text(view);

  // A wait before the next attempt forgets the tunnel's facts.
  view.show(TrayStatus::kReconnectWait, "2", {}, kStart + 60s);
  EXPECT_EQ(view.details(), nullptr);
  view.show(TrayStatus::kConnecting, "demo", "vpn2.example.com:8443", kStart + 62s);
  view.show(TrayStatus::kConnected, "demo", {}, kStart + 63s);
  const json again = json::parse(status_json(view, false));
  EXPECT_TRUE(again["address"].is_null()) << "the new tunnel has not said its address";
  EXPECT_TRUE(again["dns_via"].is_null()) << "nor which way its DNS went";
  EXPECT_EQ(again["ipv6_blocked"], false) << "nor whether it blocks IPv6";
  view.note_addresses(injected);
  EXPECT_EQ(json::parse(status_json(view, false))["address"], "10.9.9.9")
      << "each attempt takes its own first";
  view.note_dns_via(DnsVia::kTunnelProgram);
  EXPECT_EQ(json::parse(status_json(view, false))["dns_via"], "openfortivpn");
  EXPECT_NE(status_text(view).find("DNS 设置: 由 openfortivpn 设置\n"), std::string::npos)
      << status_text(view);
  EXPECT_EQ(again["since"], "2027-01-15T08:01:03Z");

  EXPECT_EQ(again["gateway"], "vpn2.example.com:8443") << "the gateway of the new attempt";

  // A tunnel found running has no user the tray knows; it names the
  // gateway the flow looked for.
  view.show(TrayStatus::kDisconnected, {}, {}, kStart + 65s);
  view.show(TrayStatus::kConnectedExisting, {}, "vpn3.example.com:443", kStart + 70s);
  const json existing = json::parse(status_json(view, false));
  EXPECT_TRUE(existing["user"].is_null());
  EXPECT_EQ(existing["gateway"], "vpn3.example.com:443");
  // A tunnel that goes on keeps the gateway it came up with.
  view.show(TrayStatus::kTunnelMayBeStale, {}, {}, kStart + 80s);
  EXPECT_EQ(json::parse(status_json(view, false))["gateway"], "vpn3.example.com:443");
  EXPECT_EQ(elapsed_text(kStart, kStart + 3723s), "1:02:03");
}

// People read the time connected in their own zone; scripts get UTC in the
// JSON.
TEST(TrayView, TheTimeConnectedIsLocalForPeopleAndUtcForScripts) {
  const std::pair<const char*, const char*> zones[] = {
      {"Asia/Shanghai", "2027-01-15 16:00:02 +0800"},
      {"America/Lima", "2027-01-15 03:00:02 -0500"},
      {"UTC", "2027-01-15 08:00:02 +0000"},
  };
  TrayView view;
  view.show(TrayStatus::kConnecting, "demo", "vpn.example.com:443", kStart);
  view.show(TrayStatus::kConnected, "demo", {}, kStart + 2s);
  for (const auto& [zone, shown] : zones) {
    SCOPED_TRACE(zone);
    test::ScopedEnv env;
    env.set("TZ", zone);
    ::tzset();
    EXPECT_NE(status_text(view).find(std::string("连接时间: ") + shown + "\n"), std::string::npos)
        << status_text(view);
    EXPECT_EQ(json::parse(status_json(view, false))["since"], "2027-01-15T08:00:02Z");
  }
  ::tzset();
}

// "updates" names the policy; only notify adds "update_available", null
// until the periodic check found a newer release.
TEST(TrayView, StatusJsonNamesTheUpdatesPolicy) {
  TrayView view;
  EXPECT_EQ(json::parse(status_json(view, false))["updates"], "self");
  for (const char* policy : {"self", "managed"}) {
    view.set_update_policy(policy);
    const json state = json::parse(status_json(view, false));
    EXPECT_EQ(state["updates"], policy);
    EXPECT_FALSE(state.contains("update_available")) << policy;
  }
  view.set_update_policy("notify");
  const json before = json::parse(status_json(view, false));
  ASSERT_TRUE(before.contains("update_available"));
  EXPECT_TRUE(before["update_available"].is_null());
  view.note_update_available("0.1.2");
  const json after = json::parse(status_json(view, false));
  EXPECT_EQ(after["updates"], "notify");
  EXPECT_EQ(after["update_available"], "0.1.2");
}

// "network" of `--status --json`: the flow's own looks, and between them
// the network monitor's changes; a portal that only the probe sees is not
// cleared by a monitor that knows nothing of it.
TEST(TrayView, StatusJsonSaysWhatIsKnownOfTheNetwork) {
  const struct {
    TrayStatus status;
    NetworkState flow_saw;
    bool usable;
    bool gio_portal;
    const char* network;
  } cases[] = {
      {TrayStatus::kNotConnected, NetworkState::kOk, false, false, "offline"},
      {TrayStatus::kDisconnected, NetworkState::kOffline, true, false, "ok"},
      {TrayStatus::kDisconnected, NetworkState::kOk, true, true, "portal"},
      {TrayStatus::kCaptivePortal, NetworkState::kPortal, true, false, "portal"},
      {TrayStatus::kCaptivePortal, NetworkState::kPortal, false, false, "offline"},
  };
  for (const auto& c : cases) {
    TrayView view;
    view.show(c.status);
    SCOPED_TRACE(view.status() + " " + c.network);
    view.note_network(c.flow_saw);
    EXPECT_EQ(json::parse(status_json(view, true))["network"], network_state_key(c.flow_saw));
    view.note_network_change(c.usable, c.gio_portal);
    EXPECT_EQ(json::parse(status_json(view, true))["network"], c.network);
  }
}

// "trusted_network" is the beacon's last answer: false before any and
// after one from outside.
TEST(TrayView, StatusJsonSaysTheBeaconsLastAnswer) {
  TrayView view;
  EXPECT_FALSE(json::parse(status_json(view, true))["trusted_network"].get<bool>());
  view.note_beacon({true, "证书摘要在列", kStart});
  EXPECT_TRUE(json::parse(status_json(view, true))["trusted_network"].get<bool>());
  view.note_beacon({false, "无回答: timeout", kStart + 5s});
  EXPECT_FALSE(json::parse(status_json(view, true))["trusted_network"].get<bool>());
  ASSERT_TRUE(view.beacon());
  EXPECT_EQ(view.beacon()->at, kStart + 5s);
}

}  // namespace
}  // namespace corvex
