// The tables of the tray's states and menu entries, the view that the
// status window and the command line read, the command line's options and
// the diagnostics' hiding of secrets.
#include "client/shell/tray_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/app/command_line.h"
#include "client/app/diagnostics.h"
#include "client/shell/tray_entries.h"
#include "client/shell/tray_view.h"
#include "tests/support/scoped_env.h"

namespace corvex {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TrayStates, EveryStatusLineTheTrayShowsHasItsWord) {
  using S = TrayStatus;
  struct Case {
    TrayStatus status;
    std::string value;
    std::string text;
    std::string state;
  };
  const Case cases[] = {
      {S::kNotConnected, "", "● 未连接", "disconnected"},
      {S::kSignInNeeded, "", "● 未连接(需先登录一次)", "sign-in-needed"},
      {S::kKeychainLocked, "", "● 钥匙串已锁定", "keychain-locked"},
      {S::kWaitingNetwork, "", "● 等待网络…", "waiting-network"},
      {S::kCaptivePortal, "", "● 此网络需要先登录", "captive-portal"},
      {S::kTrustedNetwork, "", "● 公司网络内,无需 VPN", "trusted-network"},
      {S::kRefreshing, "", "● 刷新登录…", "refreshing"},
      {S::kSigningIn, "", "● 登录中…", "signing-in"},
      {S::kWaitingBrowser, "", "● 等待浏览器登录…", "waiting-browser"},
      {S::kFetchingTicket, "", "● 领票中…", "fetching-ticket"},
      {S::kConnecting, "demo", "● 连接中:demo…", "connecting"},
      {S::kConnected, "demo", "● 已连接:demo", "connected"},
      {S::kConnectedExisting, "", "● 已连接(既有隧道)", "connected-existing"},
      {S::kTunnelMayBeStale, "", "● 隧道可能已失效(重连需管理员密码)", "tunnel-may-be-stale"},
      {S::kReconnectWait, "16", "● 重连中(等 16s)…", "reconnect-wait"},
      {S::kTicketFailed, "", "● 领票失败", "ticket-failed"},
      {S::kSignInFailed, "", "● 登录失败", "sign-in-failed"},
      {S::kSignInRequired, "", "● 需重新登录", "sign-in-required"},
      {S::kDisconnecting, "", "● 断开中…", "disconnecting"},
      {S::kDisconnectFailed, "", "● 断开失败", "disconnect-failed"},
      {S::kReconnectFailed, "", "● 重连失败", "reconnect-failed"},
      {S::kGatewayNotAllowed, "", "● 网关不在组织允许之列", "gateway-not-allowed"},
      {S::kConnectFailed, "网关不可达", "● 连接失败:网关不可达", "connect-failed"},
      {S::kDisconnected, "", "● 已断开", "disconnected"},
  };
  std::set<TrayStatus> listed;
  for (const Case& c : cases) {
    const TrayStateRow& row = TrayStates::row(c.status);
    EXPECT_EQ(row.state, c.state) << c.text;
    EXPECT_EQ(row.has_placeholder, !c.value.empty()) << c.text;
    EXPECT_EQ(TrayStates::text(row, c.value), c.text);
    // The view shows the very text, under its word.
    TrayView view;
    view.show(c.status, c.value);
    EXPECT_EQ(view.status(), c.text);
    EXPECT_EQ(view.state(), c.state) << c.text;
    listed.insert(c.status);
  }
  // Every row is listed above: nothing in the table goes untested.
  EXPECT_EQ(TrayStates::rows().size(), std::size(cases));
  EXPECT_EQ(listed.size(), std::size(cases));
}

TEST(TrayStates, LooksFollowTheMenusFourCombinations) {
  for (const TrayStateRow& row : TrayStates::rows()) {
    const TrayActions a = row.actions;
    const bool idle = a == TrayActions{true, false, false};
    const bool working = a == TrayActions{false, true, false};
    const bool waiting = a == TrayActions{true, true, false};
    const bool up = a == TrayActions{false, true, true};
    EXPECT_TRUE(idle || working || waiting || up) << row.state;
    EXPECT_EQ(up, row.connected) << row.state;
    EXPECT_EQ(row.icon == TrayIconKind::kConnected, row.connected) << row.state;
    EXPECT_EQ(TrayStates::find(row.state)->state, row.state);
  }
  EXPECT_EQ(TrayStates::find("keychain-locked")->icon, TrayIconKind::kWorking);
  EXPECT_EQ(TrayStates::find("waiting-network")->actions, (TrayActions{true, true, false}));
  EXPECT_EQ(TrayStates::find("nothing"), nullptr);
}

TEST(TrayStates, TheManPageListsEveryStateWord) {
  std::ifstream in(CORVEX_MAN_PAGE);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(page.empty());
  for (const TrayStateRow& row : TrayStates::rows()) {
    EXPECT_NE(page.find("\n" + std::string(row.state) + "\t"), std::string::npos) << row.state;
  }
  EXPECT_NE(page.find("\n" + std::string(TrayStates::kUnknown) + "\t"), std::string::npos);
}

// The status lines live in the table alone: no source of the client outside
// it spells one out (comments may name a line with its placeholder spelled
// out; only code counts). The table's own literals show that the search
// finds them.
TEST(TrayStates, NoStatusLiteralOfTheClientIsOutsideTheTable) {
  const std::regex literal("\"(● [^\"]*)\"");
  std::size_t in_table = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CORVEX_CLIENT_SOURCES)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h")) continue;
    const bool table = entry.path().filename() == "tray_states.cc";
    std::ifstream in(entry.path());
    std::string source;
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find_first_not_of(' ');
      if (first == std::string::npos || !line.compare(first, 2, "//")) continue;
      source += line + "\n";
    }
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
      const std::string text = (*it)[1];
      if (table) {
        ++in_table;
        continue;
      }
      ADD_FAILURE() << entry.path() << ": " << text;
    }
  }
  EXPECT_GE(in_table, TrayStates::rows().size());
}

// TrayStates::row finds a state by its place in the table.
TEST(TrayStates, RowsAreInTheOrderOfTheirNames) {
  const auto rows = TrayStates::rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].id), i) << rows[i].prefix;
    EXPECT_EQ(&TrayStates::row(rows[i].id), &rows[i]) << rows[i].prefix;
  }
  EXPECT_EQ(TrayStates::row(TrayStatus::kDisconnected).prefix, "● 已断开");
}

// TrayEntries::row finds an entry by its place in the table, and a choice's
// id finds its row; every id is one entry's.
TEST(TrayEntries, RowsAreInTheOrderOfTheirNamesAndIdsFindThem) {
  const auto rows = TrayEntries::rows();
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].entry), i) << rows[i].id;
    EXPECT_EQ(&TrayEntries::row(rows[i].entry), &rows[i]) << rows[i].id;
    EXPECT_EQ(TrayEntries::find(rows[i].id), &rows[i]) << rows[i].id;
    EXPECT_TRUE(ids.insert(rows[i].id).second) << "twice: " << rows[i].id;
  }
  EXPECT_EQ(TrayEntries::row(TrayEntry::kDetails).label, std::string("显示详情…"));
  EXPECT_EQ(TrayEntries::find(""), nullptr) << "a separator's empty id is no choice";
  EXPECT_EQ(TrayEntries::find("Connect"), nullptr);
}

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

TEST(CommandLineOptions, ParseTheCommandsAndRefuseEverythingElse) {
  using Command = CommandLine::Command;
  struct Case {
    std::vector<std::string> arguments;
    Command command;
    bool json = false;
    std::string file;
    bool wait = false;
  };
  const Case cases[] = {
      {{}, Command::kShow, false, ""},
      // Only no arguments at all start the tray.
      {{"--ignored", "argument"}, Command::kInvalid, false, ""},
      {{"-s"}, Command::kInvalid, false, ""},
      {{"status"}, Command::kInvalid, false, ""},
      {{"--status", "extra"}, Command::kInvalid, false, ""},
      {{"--version"}, Command::kVersion, false, ""},
      {{"--connect", "--wait"}, Command::kConnect, false, "", true},
      {{"--wait", "--connect"}, Command::kConnect, false, "", true},
      {{"--wait"}, Command::kInvalid, false, "", true},
      {{"--status", "--wait"}, Command::kInvalid, false, "", true},
      {{"--version", "--help"}, Command::kInvalid, false, ""},
      {{"--status"}, Command::kStatus, false, ""},
      {{"--status", "--json"}, Command::kStatus, true, ""},
      {{"--json", "--status"}, Command::kStatus, true, ""},
      {{"--connect"}, Command::kConnect, false, ""},
      {{"--disconnect"}, Command::kDisconnect, false, ""},
      {{"--diagnostics", "out.txt"}, Command::kDiagnostics, false, "out.txt"},
      {{"--diagnostics=/tmp/d.txt"}, Command::kDiagnostics, false, "/tmp/d.txt"},
      {{"--help"}, Command::kHelp, false, ""},
      {{"--diagnostics"}, Command::kInvalid, false, ""},
      {{"--connect", "--disconnect"}, Command::kInvalid, false, ""},
      {{"--json"}, Command::kInvalid, true, ""},
      {{"--connect", "--json"}, Command::kInvalid, true, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = CommandLine::parse(c.arguments);
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(parsed.command, c.command) << shown;
    EXPECT_EQ(parsed.json, c.json) << shown;
    EXPECT_EQ(parsed.file, c.file) << shown;
    EXPECT_EQ(parsed.wait, c.wait) << shown;
    if (c.command == Command::kInvalid) {
      EXPECT_FALSE(parsed.error.empty()) << shown;
    }
  }
}

TEST(DiagnosticsScrub, HidesTheValuesOfSecretsAndNothingElse) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"username=u&credential=T1ck3t&realm=radius", "username=u&credential=[已隐去]&realm=radius"},
      {R"({"access_token":"abc.def","refresh_token": "r3fr3sh","token_type":"Bearer"})",
       R"({"access_token":"[已隐去]","refresh_token": "[已隐去]","token_type":"Bearer"})"},
      {"GET /callback?code=XyZ123&state=s HTTP/1.1",
       "GET /callback?code=[已隐去]&state=s HTTP/1.1"},
      {"password = hunter2", "password = [已隐去]"},
      {"Authorization: Bearer abcdef", "Authorization: Bearer [已隐去]"},
      {"id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJkZW1vIn0.c2lnbmF0dXJl end", "id [已隐去] end"},
      {"Cookie: SVPNCOOKIE=abc123", "Cookie: [已隐去]"},
      {"set SVPNCOOKIE=abc123;", "set SVPNCOOKIE=[已隐去];"},
      {"[corvex] refresh token 已存入钥匙串", "[corvex] refresh token 已存入钥匙串"},
      {"[openfortivpn] INFO:   Got addresses: [10.0.0.2], ns [10.0.0.53]",
       "[openfortivpn] INFO:   Got addresses: [10.0.0.2], ns [10.0.0.53]"},
      {"gateway: vpn.corvex.example:2382", "gateway: vpn.corvex.example:2382"},
      // The configuration's lines: each value with its source in brackets.
      {"gateway: vpn.corvex.example:2382(文件 /etc/corvex/corvex.conf.d/50-site.conf)",
       "gateway: vpn.corvex.example:2382(文件 /etc/corvex/corvex.conf.d/50-site.conf)"},
      {"issuer_url: https://admin:s3cret@sso.example/realms/employees(环境变量 OLV_KEYCLOAK)",
       "issuer_url: https://[已隐去]@sso.example/realms/employees(环境变量 OLV_KEYCLOAK)"},
      {"[policy] automatic-locked: true(文件 /etc/corvex/corvex.conf)",
       "[policy] automatic-locked: true(文件 /etc/corvex/corvex.conf)"},
      {"auto_connect: true(组织锁定,文件 /etc/corvex/corvex.conf)",
       "auto_connect: true(组织锁定,文件 /etc/corvex/corvex.conf)"},
      {"2027-01-03 18:04:05.123 +0800 [corvex] 状态: ● 已连接:demo",
       "2027-01-03 18:04:05.123 +0800 [corvex] 状态: ● 已连接:demo"},
      {"2027-01-03 18:04:05.123 +0800 [corvex] 登录方式: 钥匙串中保存的登录",
       "2027-01-03 18:04:05.123 +0800 [corvex] 登录方式: 钥匙串中保存的登录"},
  };
  for (const Case& c : cases) EXPECT_EQ(Diagnostics::scrub_secrets(c.text), c.expected) << c.text;
}

// The shapes that once passed unchanged, and where each value ends.
TEST(DiagnosticsScrub, HidesSecretsInJsonFormsHeadersUrlsAndFreeText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // A key that holds a secret's word anywhere, in any case; arrays and
      // objects go whole.
      {R"({"tickets":["T-1","T-2"],"credentials":"demo:Pa55w0rd","user":"demo"})",
       R"({"tickets":[已隐去],"credentials":"[已隐去]","user":"demo"})"},
      {R"({"tickets":[..],"credentials":"demo:Pa55w0rd"})",
       R"({"tickets":[已隐去],"credentials":"[已隐去]"})"},
      {R"({"Credential":{"user":"u","pass":"p"},"ok":true})",
       R"({"Credential":[已隐去],"ok":true})"},
      {R"({"ticketId":"T-77ab19","a\"b":1})", R"({"ticketId":"[已隐去]","a\"b":1})"},
      {R"({"TicketID": "x\"y", "n": 2})", R"({"TicketID": "[已隐去]", "n": 2})"},
      {"ticketId=T-77ab19&user=u", "ticketId=[已隐去]&user=u"},
      {"client_secret=s3cr3t&code_verifier=v3r1f13r&grant_type=authorization_code",
       "client_secret=[已隐去]&code_verifier=[已隐去]&grant_type=authorization_code"},
      {"PASSWD: hunter2", "PASSWD: [已隐去]"},
      {"x-auth-token: abc123 rest", "x-auth-token: [已隐去] rest"},
      {"password='two words'", "password='[已隐去]'"},
      {"code=&state=s", "code=&state=s"},
      // Headers: the whole value, the scheme kept.
      {"Authorization: Basic ZGVtbzpQYTU1dzByZA==", "Authorization: Basic [已隐去]"},
      {"proxy-authorization:Negotiate YIIabc\r\nHost: h",
       "proxy-authorization:Negotiate [已隐去]\r\nHost: h"},
      {"Cookie: SVPNCOOKIE=abc; other=def\nnext", "Cookie: [已隐去]\nnext"},
      {"Set-Cookie: SVPNCOOKIE=abc; Path=/; Secure", "Set-Cookie: [已隐去]"},
      {"authorization=Bearer abc&x=1", "authorization=Bearer [已隐去]&x=1"},
      // The user information of URLs.
      {"GET https://user:password@dl.example/x?y=1", "GET https://[已隐去]@dl.example/x?y=1"},
      {"url http://t0k3n@host:8080/", "url http://[已隐去]@host:8080/"},
      {"https://p@ss:w@rd@host/a@b", "https://[已隐去]@host/a@b"},
      {"https://host/path?mail=a@b", "https://host/path?mail=a@b"},
      // Free text: the word after a key word, when it looks like a value.
      {"ticket T-77ab19 already issued", "ticket [已隐去] already issued"},
      {"the refresh_token r3fr3sh9.", "the refresh_token [已隐去]."},
      {"Tickets: 2 issued", "Tickets: [已隐去] issued"},
      {"ticket request failed", "ticket request failed"},
      {"token endpoint 400", "token endpoint 400"},
      {"Unicode U+FFFD 123456", "Unicode U+FFFD 123456"},
      // Names of a secret's kind or place are no secret.
      {R"({"token_type":"Bearer","token_endpoint":"https://i/t","code_challenge_method":"S256"})",
       R"({"token_type":"Bearer","token_endpoint":"https://i/t","code_challenge_method":"S256"})"},
      {"response_type=code&scope=openid", "response_type=code&scope=openid"},
      // A value cut off at the end of its line goes to the end of the line.
      {"{\"ticket\":\"abc\n\"x\":1", "{\"ticket\":\"[已隐去]\n\"x\":1"},
      {"{\"tickets\":[\"a\",\nmore", "{\"tickets\":[已隐去]\nmore"},
      // A value across lines: a JSON array written out over several.
      {"\"tickets\": [\n  \"a\",\n  \"b\"\n]\nnext", "\"tickets\": [已隐去]\nnext"},
  };
  for (const Case& c : cases) EXPECT_EQ(Diagnostics::scrub_secrets(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvex
