// The configuration section of the diagnostics: each value the client uses,
// with the place that decided it, from real files read by the real reader.
#include "client/app/diagnostics_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/diagnostics.h"
#include "tests/support/scoped_env.h"
#include "tests/support/standin_resolved.h"
#include "tests/support/system_bus.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

// 64 lowercase hexadecimal digits, the shape of a SHA-256 digest, so the rows that use it can
// expect it to be reported as in force.
const std::string kPin(64, 'c');

// One configuration as the files, the environment and the user leave it. A row lists only the
// report lines it is about; the others go unchecked.
struct Case {
  // Also becomes part of the test's name through the lambda at the end of the instantiation, so it
  // must be unique and made of letters and digits.
  const char* name;
  std::string main;                                            // corvex.conf; none when empty
  std::vector<std::pair<std::string, std::string>> drop_ins;   // name, text
  std::vector<std::pair<std::string, std::string>> variables;  // OLV_* set for the case
  // Left as {} it stands for a user who chose nothing, which the report tells apart from a stored
  // false: only the latter overrides an organisation's default of true.
  StoredSettings stored;
  std::vector<std::string> lines;  // each must be a whole line of the report
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DescribeConfiguration : public ::testing::TestWithParam<Case> {};

TEST_P(DescribeConfiguration, NamesTheSourceOfEveryValueInForce) {
  const Case& c = GetParam();
  test::TempDir dir;
  const std::string root = dir.path().string();
  if (!c.main.empty()) test::write_file(dir / "corvex.conf", c.main);
  for (const auto& [name, text] : c.drop_ins) {
    // Made only when a row has drop-ins, so the first row reads a directory with neither
    // corvex.conf nor corvex.conf.d. An existing directory is no error, which lets a row hold
    // several drop-ins.
    std::filesystem::create_directories(dir / "corvex.conf.d");
    test::write_file(dir / "corvex.conf.d" / name, text);
  }
  test::ScopedEnv env;
  // Variables win over files, so one inherited from the shell running the tests would change the
  // expected sources. They are cleared before the row's own are set; the other order would wipe
  // the row's values.
  for (const char* name : {"OLV_KEYCLOAK", "OLV_CLIENT_ID", "OLV_SCOPE", "OLV_BRIDGE", "OLV_VPN",
                           "OLV_TRUSTED_CERT"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [name, value] : c.variables) env.set(name, value);

  // The user's choices come in through `c.stored`; the path is expected back word for word in the
  // report's first line.
  const ConfigurationReport report =
      describe_configuration(config::read_organisation_config(dir.path()), c.stored,
                             "/home/u/.config/corvex/settings.json");
  // Joined so that a row can name a line of any section without saying which. A section's first
  // line is found only if the text before it ends in a line break.
  const std::string text = report.settings + report.organisation + report.endpoints;
  for (std::string expected : c.lines) {
    // The directory is known only at run time, so rows write $DIR for it. The loop replaces every
    // occurrence, since a line can name two files, as the one for autostart does when the lock and
    // the value come from different files.
    for (auto at = expected.find("$DIR"); at != std::string::npos; at = expected.find("$DIR"))
      expected.replace(at, 4, root);
    // The line breaks on both sides force a match of the whole line, and the one put before `text`
    // lets the very first line match. Without them "[policy] updates: self" would be found inside
    // "[policy] updates: self(内置)".
    EXPECT_NE(("\n" + text).find("\n" + expected + "\n"), std::string::npos)
        << "missing line: " << expected << "\nin:\n"
        << text;
  }
  EXPECT_TRUE(report.settings.starts_with("settings.json: /home/u/.config/corvex/settings.json\n"));
}

// The second row shows the order of precedence: gateway stands in both files and the drop-in's
// site.example:2 wins, scope stands in the drop-in and in OLV_SCOPE and the variable wins, while
// bridge, given only in the main file, keeps that source. The later rows cover the two switches: a
// lock beats the stored choice, and a lock without a value means off even where the user stored
// true.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeConfiguration,
    ::testing::Values(
        Case{"NothingSetIsBuiltIn",
             "",
             {},
             {},
             {},
             {"auto_connect: false(内置)", "autostart: false(内置)", "读取的文件: 无",
              "[policy] automatic: 未设(内置)", "[policy] updates: self(内置)",
              "[policy] sign-in: window(内置)", "[policy] ipv6-outside-tunnel: block(内置)",
              "[policy] captive-portal: assist(内置)", "[network] portal-probe: 未设(内置)",
              "[trusted-network] beacon: 未设(内置)", "[trusted-network] beacon-cert: 未设(内置)",
              "未采用的设置: 无", "client_id: vpn-cli(内置)",
              "scope: openid email offline_access(内置)", "sign_in: window(内置)"}},
        Case{"FilesThenVariablesWinValueByValue",
             "[endpoints]\ngateway = main.example:1\nbridge = https://bridge.example\n"
             "[policy]\nupdates = notify\nsign-in = browser\nipv6-outside-tunnel = allow\n"
             "[network]\nportal-probe = http://probe.example/204\n",
             {{"20-site.conf", "[endpoints]\ngateway = site.example:2\ntrusted-cert = " + kPin +
                                   "\nscope = openid\n[policy]\nupdates = maybe\n"
                                   "captive-portal = off\n[trusted-network]\nbeacon = "
                                   "beacon.example:443\nbeacon-cert = " +
                                   kPin + "\n"}},
             {{"OLV_SCOPE", "openid profile"}},
             {},
             {"读取的文件:", "  $DIR/corvex.conf", "  $DIR/corvex.conf.d/20-site.conf",
              "gateway: site.example:2(文件 $DIR/corvex.conf.d/20-site.conf)",
              "bridge_url: https://bridge.example(文件 $DIR/corvex.conf)",
              "trusted_cert: " + kPin + "(文件 $DIR/corvex.conf.d/20-site.conf)",
              "scope: openid profile(环境变量 OLV_SCOPE)", "client_id: vpn-cli(内置)",
              "sign_in: browser(文件 $DIR/corvex.conf)",
              // The unusable value in the drop-in leaves the main file's in force.
              "[policy] updates: notify(文件 $DIR/corvex.conf)",
              "[policy] ipv6-outside-tunnel: allow(文件 $DIR/corvex.conf)",
              "[policy] captive-portal: off(文件 $DIR/corvex.conf.d/20-site.conf)",
              "[network] portal-probe: http://probe.example/204(文件 $DIR/corvex.conf)",
              "[trusted-network] beacon: beacon.example:443(文件 $DIR/corvex.conf.d/20-site.conf)",
              "[trusted-network] beacon-cert: " + kPin + "(文件 $DIR/corvex.conf.d/20-site.conf)",
              "未采用的设置:",
              "  配置文件 $DIR/corvex.conf.d/20-site.conf: [policy] updates 不是 self、notify 或 "
              "managed"}},
        // The switches as the locks leave them, not as settings.json stores them.
        Case{"LocksOverTheUsersChoice",
             "[policy]\nautomatic = true\nautomatic-locked = true\nautostart = true\n",
             {{"50-lock.conf", "[policy]\nautostart-locked = true\n"}},
             {},
             {.auto_connect = false, .autostart = false},
             {"auto_connect: true(组织锁定,文件 $DIR/corvex.conf)",
              "autostart: true(组织锁定,文件 $DIR/corvex.conf.d/50-lock.conf,值来自文件 "
              "$DIR/corvex.conf)",
              "[policy] automatic-locked: true(文件 $DIR/corvex.conf)"}},
        Case{"UserChoiceOverTheOrganisationsDefault",
             "[policy]\nautomatic = true\nautostart-locked = true\n",
             {},
             {},
             {.auto_connect = false, .autostart = true},
             {"auto_connect: false(用户设定,settings.json)",
              "autostart: false(组织锁定,文件 $DIR/corvex.conf,未给值,故为关)"}},
        Case{"OrganisationsDefaultWhereTheUserChoseNothing",
             "[policy]\nautostart = true\n",
             {},
             {},
             {},
             {"autostart: true(组织默认,文件 $DIR/corvex.conf)", "auto_connect: false(内置)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// resolved's view of the tunnel's link is asked for only where resolved
// runs (its name on the system bus, here a private one with the stand-in
// on it), and only for a plain interface name, which comes from the tunnel
// program's output: never one resolvectl could take for an option. The
// resolvectl here records what it was asked.
TEST(TunnelLinkDns, AsksResolvectlOnlyWhereResolvedRunsAndOnlyForAPlainName) {
  test::PrivateSystemBus bus;
  test::TempDir bin;
  // Echoes its arguments, so the expected text shows the exact command line, including the "--"
  // that ends the options before the interface name.
  test::write_file(bin / "resolvectl", "#!/bin/sh\necho \"resolvectl $*\"\n");
  std::filesystem::permissions(bin / "resolvectl", std::filesystem::perms(0755));
  test::ScopedEnv env;
  // Placed in front so that this script is found before an installed resolvectl.
  env.set("PATH", bin.path().string() + ":" + ::getenv("PATH"));

  struct Case {
    const char* interface_name;
    bool resolved_runs;
    std::string expected;
  };
  // Those without resolved first: once it owns its name, it keeps it.
  const Case cases[] = {
      {"", false, "无隧道\n"},
      {"ppp-corvex1", false, "systemd-resolved 未运行(隧道的 DNS 由 openfortivpn 设置)\n"},
      {"ppp-corvex1", true, "resolvectl --no-pager status -- ppp-corvex1\n"},
      {"ppp0", true, "resolvectl --no-pager status -- ppp0\n"},
      {"-h", true, "隧道接口名不是普通的接口名,未查询\n"},
      {"ppp0;reboot", true, "隧道接口名不是普通的接口名,未查询\n"},
      {"ppp0 --help", true, "隧道接口名不是普通的接口名,未查询\n"},
      {"a-name-far-too-long", true, "隧道接口名不是普通的接口名,未查询\n"},
  };
  std::unique_ptr<test::StandInResolved> resolved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_name);
    if (c.resolved_runs && !resolved) resolved = std::make_unique<test::StandInResolved>(bus);
    // A refused name must give the fixed message; had resolvectl been started, the script's echo
    // would stand here instead. The rule tested is narrower than is_link_name, which would accept
    // both "-h" and "ppp0;reboot".
    EXPECT_EQ(Diagnostics::tunnel_link_dns(c.interface_name), c.expected);
  }
}

}  // namespace
}  // namespace corvex
