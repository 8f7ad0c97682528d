// The tunnel's DNS through systemd-resolved, end to end: the real helper,
// the stand-in tunnel program printing openfortivpn's own lines and making
// the tunnel's link after it starts, as pppd does (a tun device under the
// name the file asks for: there is no /dev/ppp), a stand-in resolved on a
// private system bus recording the calls it gets, all in the test's own
// network namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/resolved.h"
#include "protocol/tunnel_output.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/standin_resolved.h"
#include "tests/support/system_bus.h"
#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kHost[] = "gw";
constexpr char kDigest[] = "5ac285ca6cd0f8994fc41c2836f7f9ff99114fc7bfdb2b45db05c490922c0aaa";
constexpr char kFiveLines[] =
    "host = gw\nport = 10443\nusername = vpn-user\npassword = T-9f3a\n"
    "trusted-cert = 5ac285ca6cd0f8994fc41c2836f7f9ff99114fc7bfdb2b45db05c490922c0aaa\n";
constexpr char kAddresses[] =
    "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example;lab.corp.example]";

std::string request() {
  return nlohmann::json{{"cmd", "connect"},       {"host", kHost},      {"port", "10443"},
                        {"username", "vpn-user"}, {"ticket", "T-9f3a"}, {"trusted_cert", kDigest}}
             .dump() +
         "\n";
}

// The link the helper names for the first tunnel it runs.
constexpr char kLink[] = "ppp-corvex1";
constexpr char kHelperDns[] = "set-dns = 0\npppd-use-peerdns = 0\npppd-ifname = ppp-corvex1\n";

// openfortivpn's lines from the gateway's addresses to "Tunnel is up", with
// `injected` right after the addresses (what a gateway's DNS suffix can
// add), pppd's link made with `routes` through it; then it stays until
// SIGTERM. The link outlasts the program, so that its end can be seen
// reverted.
std::string plan(const std::string& addresses_line, const std::string& routes = "10.0.0.0/8",
                 const std::string& injected = "") {
  return "out INFO:   Connected to gateway.\n"
         "out " +
         addresses_line + "\n" + injected +
         "out INFO:   Negotiation complete.\n"
         "make-link lasting " +
         routes +
         "\n"
         "out INFO:   Interface ppp-corvex1 is UP.\n"
         "out INFO:   Setting new routes...\n"
         "out INFO:   Tunnel is up and running.\n"
         "wait-term\n"
         "out INFO:   Setting ppp-corvex1 interface down.\n"
         "exit 0\n";
}

int link_index(const char* name) { return static_cast<int>(::if_nametoindex(name)); }

// A link of the test's own, made before the helper starts: the machine's
// uplink, or one that has the name the helper will choose.
class Link {
 public:
  Link(std::string name, const Strings& routes) : name_(std::move(name)) {
    TestNetwork::ip({"tuntap", "add", "dev", name_, "mode", "tun"});
    TestNetwork::ip({"link", "set", name_, "up"});
    for (const auto& route : routes) TestNetwork::ip({"route", "add", route, "dev", name_});
    index_ = link_index(name_.c_str());
    if (index_ == 0) throw std::runtime_error(name_ + " did not come");
  }
  ~Link() {
    try {
      TestNetwork::ip({"link", "del", name_});
    } catch (...) {
      // The namespace ends with the test anyway.
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int index() const { return index_; }

 private:
  std::string name_;
  int index_ = 0;
};

struct Tunnel : TunnelConnection {
  Tunnel() : TunnelConnection(request()) {}
};

class TunnelDnsTest : public ::testing::Test {
 protected:
  HelperEnv env() { return {.extra = {stand_in_.env_entry(), machine_.bus_entry()}}; }

  // The tunnel's link, while the tunnel runs.
  std::string idx() const { return std::to_string(link_index(kLink)); }

  StandIn stand_in_;
  ResolvedMachine machine_;
};

TEST_F(TunnelDnsTest, HandsServersAndDomainsToResolvedForTheTunnelsLinkAndRevertsThemAtTheEnd) {
  stand_in_.set_plan(kHost, plan(kAddresses));
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();

  // In place by the time the client reads that the tunnel is up.
  const std::string index = idx();
  EXPECT_EQ(machine_.resolved().calls(),
            (Strings{"SetLinkDNS " + index + " 10.9.9.1 10.9.9.2",
                     "SetLinkDomains " + index + " corp.example lab.corp.example",
                     "SetLinkDefaultRoute " + index + " false"}));
  EXPECT_TRUE(
      helper.wait_for_stderr("[corvex-helper] DNS 经 systemd-resolved: ppp-corvex1 "
                             "10.9.9.1 10.9.9.2 corp.example lab.corp.example\n"))
      << helper.stderr_text();
  // openfortivpn was told to keep out of DNS and what to name the link,
  // after the five lines.
  EXPECT_EQ(stand_in_.runs().at(0).conf, std::string(kFiveLines) + kHelperDns);

  tunnel.stop();
  ASSERT_TRUE(machine_.resolved().wait_for_calls(4, kWaitLimit)) << helper.stderr_text();
  EXPECT_EQ(machine_.resolved().calls().at(3), "RevertLink " + index);
}

// Which routes go through the tunnel decides whether resolved may send it
// names other than the company's.
struct RouteCase {
  const char* name;
  Strings routes;
  bool carries_default;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelRoutes : public TunnelDnsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(TunnelRoutes, DecideWhetherTheLinkIsResolvedsDefaultRoute) {
  std::string routes;
  for (const auto& route : GetParam().routes) routes += (routes.empty() ? "" : " ") + route;
  stand_in_.set_plan(kHost,
                     plan("INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 0.0.0.0]", routes));
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();
  ASSERT_TRUE(
      helper.wait_for_stderr("[corvex-helper] DNS 经 systemd-resolved: ppp-corvex1 10.9.9.1\n"))
      << helper.stderr_text();

  Strings expected = {"SetLinkDNS " + idx() + " 10.9.9.1"};
  if (!GetParam().carries_default) expected.push_back("SetLinkDefaultRoute " + idx() + " false");
  EXPECT_EQ(machine_.resolved().calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Dns, TunnelRoutes,
    ::testing::Values(RouteCase{"company_network_only", {"10.0.0.0/8"}, false},
                      RouteCase{"default_route", {"default"}, true},
                      RouteCase{"both_halves", {"0.0.0.0/1", "128.0.0.0/1"}, true},
                      RouteCase{"one_half_only", {"0.0.0.0/1", "10.0.0.0/8"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// resolved forgets a link that is gone by itself; nothing is reverted then.
TEST_F(TunnelDnsTest, NoRevertForALinkThatIsGone) {
  stand_in_.set_plan(kHost, plan(kAddresses));
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();
  ASSERT_TRUE(machine_.resolved().wait_for_calls(3, kWaitLimit)) << helper.stderr_text();

  TestNetwork::ip({"link", "del", kLink});
  tunnel.stop();
  EXPECT_EQ(exchange("{\"cmd\":\"status\"}\n"), "{\"running\":false}\n");
  EXPECT_EQ(machine_.resolved().calls().size(), 3u)
      << ::testing::PrintToString(machine_.resolved().calls());
}

// A gateway's DNS suffix reaches openfortivpn's output as it is, so it can
// add whole lines: another "Got addresses", an interface that is the
// machine's uplink, and the very line that the tunnel is up, all before
// pppd has made the tunnel's link. Only the first addresses count and only
// the link the helper named counts.
constexpr char kInjected[] =
    "out INFO:   Got addresses: [10.9.9.5], ns [203.0.113.53, 0.0.0.0], ns_suffix [evil.example]\n"
    "out INFO:   Interface eth0 is UP.\n"
    "out INFO:   Tunnel is up and running.\n";

TEST_F(TunnelDnsTest, InjectedLinesNeverMoveTheDnsToAnotherLink) {
  const Link uplink("eth0", {"default"});
  stand_in_.set_plan(
      kHost,
      plan("INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example]",
           "10.0.0.0/8", kInjected));
  HelperProcess helper(env());
  Tunnel tunnel;
  ASSERT_TRUE(helper.wait_for_stderr(
      "[corvex-helper] DNS 经 systemd-resolved: ppp-corvex1 10.9.9.1 10.9.9.2 corp.example\n"))
      << helper.stderr_text();
  const std::string index = idx();
  ASSERT_NE(index, std::to_string(uplink.index()));
  tunnel.stop();

  EXPECT_EQ(machine_.resolved().calls(),
            (Strings{"SetLinkDNS " + index + " 10.9.9.1 10.9.9.2",
                     "SetLinkDomains " + index + " corp.example",
                     "SetLinkDefaultRoute " + index + " false", "RevertLink " + index}))
      << helper.stderr_text();
}

// The injected up line alone, while the tunnel's link does not exist (the
// gateway's lines come before pppd makes it, or it never comes): nothing
// goes to resolved, for the uplink or any other link.
TEST_F(TunnelDnsTest, InjectedUpLineWithoutTheTunnelsLinkChangesNothing) {
  const Link uplink("eth0", {"default"});
  stand_in_.set_plan(kHost,
                     std::string("out ") + kAddresses + "\n" + kInjected + "wait-term\nexit 0\n");
  HelperProcess helper(env());
  Tunnel tunnel;
  EXPECT_TRUE(helper.wait_for_stderr(
      "[corvex-helper] DNS 暂未交给 systemd-resolved: 找不到接口 ppp-corvex1\n"))
      << helper.stderr_text();
  tunnel.stop();
  EXPECT_EQ(machine_.resolved().calls(), Strings{}) << helper.stderr_text();
}

// A link that already has the name before the tunnel program starts is not
// the tunnel's (pppd cannot take the name, and gives up): nothing of the
// gateway's DNS goes to it, whatever the lines say.
TEST_F(TunnelDnsTest, LinkOfTheChosenNameThatWasThereBeforeIsRefused) {
  const Link earlier(kLink, {"10.0.0.0/8"});
  stand_in_.set_plan(kHost, plan(kAddresses));
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();
  EXPECT_TRUE(helper.wait_for_stderr(
      "[corvex-helper] DNS 未交给 systemd-resolved: 接口 ppp-corvex1 在隧道程序启动前已存在\n"))
      << helper.stderr_text();
  tunnel.stop();
  EXPECT_EQ(machine_.resolved().calls(), Strings{}) << helper.stderr_text();
  EXPECT_EQ(link_index(kLink), earlier.index());
}

// Values from the gateway that are not plain address literals or domain
// names never reach resolved; what is good on the same line still does.
struct HostileCase {
  const char* name;
  std::string line;
  Strings calls;  // "#" stands for the link's index
  std::string logged;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

class HostileValues : public TunnelDnsTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileValues, AreRefusedWithALogLine) {
  const auto& c = GetParam();
  stand_in_.set_plan(kHost, plan(c.line));
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();
  ASSERT_TRUE(helper.wait_for_stderr(c.logged)) << helper.stderr_text();
  const std::string index = idx();
  tunnel.stop();

  Strings expected;
  for (auto call : c.calls) {
    if (const auto at = call.find('#'); at != std::string::npos) call.replace(at, 1, index);
    expected.push_back(call);
  }
  EXPECT_EQ(machine_.resolved().calls(), expected) << helper.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Dns, HostileValues,
    ::testing::Values(
        HostileCase{
            "suffix_routing_everything",
            "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [~.]",
            {"SetLinkDNS # 10.9.9.1 10.9.9.2", "SetLinkDefaultRoute # false", "RevertLink #"},
            "[corvex-helper] 忽略网关给的不合格 DNS 值: ~.\n"},
        HostileCase{
            "suffix_with_a_bad_piece",
            "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example;e\tvil/x]",
            {"SetLinkDNS # 10.9.9.1 10.9.9.2", "SetLinkDomains # corp.example",
             "SetLinkDefaultRoute # false", "RevertLink #"},
            "[corvex-helper] 忽略网关给的不合格 DNS 值: e?vil/x\n"},
        HostileCase{
            "server_not_a_literal",
            "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, ns.evil.example], ns_suffix [corp.example]",
            {"SetLinkDNS # 10.9.9.1", "SetLinkDomains # corp.example",
             "SetLinkDefaultRoute # false", "RevertLink #"},
            "[corvex-helper] 忽略网关给的不合格 DNS 值: ns.evil.example\n"},
        HostileCase{
            "no_usable_server",
            "INFO:   Got addresses: [10.9.9.5], ns [0.0.0.0, 127.1], ns_suffix [corp.example]",
            {},
            "[corvex-helper] DNS 未交给 systemd-resolved: 网关没有给 DNS 服务器 (ppp-corvex1)\n"},
        HostileCase{
            "line_cut_short",
            "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.exa",
            {},
            "[corvex-helper] 忽略不合格的地址行(可能被截断),DNS 不交给 systemd-resolved\n"},
        HostileCase{
            "suffix_at_the_length_limit",
            "INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [" +
                std::string(251, 'a') + ".corp]",
            {"SetLinkDNS # 10.9.9.1 10.9.9.2", "SetLinkDefaultRoute # false", "RevertLink #"},
            "[corvex-helper] 忽略网关给的 DNS 后缀: 已达 openfortivpn 的长度上限,可能被截断\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without resolved, nothing changes: the five lines, no call, openfortivpn
// sets the DNS itself and the log says so. resolved counts only when it both
// owns its name and the machine's lookups reach it.
enum class Missing { kNameOwner, kStubInResolvConf };

class WithoutResolved : public ::testing::TestWithParam<Missing> {};

TEST_P(WithoutResolved, LeavesTheDnsToTheTunnelProgram) {
  StandIn stand_in;
  PrivateSystemBus bus;
  std::unique_ptr<StandInResolved> resolved;
  std::optional<FileOverlay> stub, nsswitch;
  if (GetParam() == Missing::kNameOwner) {
    stub.emplace(helper::kResolvConfPath, "nameserver 127.0.0.53\n");
    ASSERT_TRUE(helper::lookups_go_through_resolved());
  } else {
    resolved = std::make_unique<StandInResolved>(bus);
    stub.emplace(helper::kResolvConfPath, "nameserver 127.0.0.53\nnameserver 192.0.2.53\n");
    nsswitch.emplace(helper::kNsswitchPath, "passwd: files\nhosts: files dns\n");
    ASSERT_FALSE(helper::lookups_go_through_resolved());
  }
  stand_in.set_plan(kHost, plan(kAddresses));
  HelperProcess helper(
      {.extra = {stand_in.env_entry(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}});
  Tunnel tunnel;
  tunnel.wait_until_up();
  EXPECT_TRUE(helper.wait_for_stderr("[corvex-helper] DNS 由 openfortivpn 自行设置\n"))
      << helper.stderr_text();
  EXPECT_EQ(stand_in.runs().at(0).conf, kFiveLines);
  tunnel.stop();
  if (resolved) {
    EXPECT_EQ(resolved->calls(), Strings{});
  }
}

INSTANTIATE_TEST_SUITE_P(Dns, WithoutResolved,
                         ::testing::Values(Missing::kNameOwner, Missing::kStubInResolvConf),
                         [](const auto& info) {
                           return std::string(info.param == Missing::kNameOwner
                                                  ? "name_not_owned"
                                                  : "resolv_conf_not_only_stub");
                         });

}  // namespace
}  // namespace corvex::test
