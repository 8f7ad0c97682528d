// The helper holds root to the organisation's gateway: the decision as a
// table, then the real helper in this test's private mount namespace, whose
// /etc/corvex (a tmpfs of the test's own, helper_fixture.h) the test writes.
#include "helper/gateway_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {
namespace {

using nlohmann::json;

const std::string kOld(64, 'a');
const std::string kNew = "5ac285ca6cd0f8994fc41c2836f7f9ff99114fc7bfdb2b45db05c490922c0aaa";
const std::string kOther(64, '0');
constexpr char kNotAllowed[] = "{\"error\":\"gateway not allowed\"}\n";
constexpr char kRefusingAll[] = "组织配置中的网关或证书摘要无从确定,修好之前拒绝所有连接";

protocol::TunnelCredentials request(const std::string& host, const std::string& port,
                                    const std::string& trusted_cert = "") {
  return {.host = host, .port = port, .username = "u", .ticket = "t", .trusted_cert = trusted_cert};
}

TEST(GatewayPolicy, EachKeyIsCheckedOnItsOwn) {
  config::Endpoints none;
  config::Endpoints gateway;
  gateway.gateway = "vpn.example.org:10443";
  config::Endpoints pins;
  pins.trusted_certs = std::vector<std::string>{kOld, kNew};
  config::Endpoints both = gateway;
  both.trusted_certs = pins.trusted_certs;
  config::Endpoints default_port;
  default_port.gateway = "vpn.example.org";

  const struct {
    const char* what;
    const config::Endpoints& organisation;
    protocol::TunnelCredentials request;
    bool allowed;
  } cases[] = {
      {"no policy: anything", none, request("elsewhere", "1", kOther), true},
      {"no policy: no pin", none, request("elsewhere", "1"), true},
      {"the gateway", gateway, request("vpn.example.org", "10443", kOther), true},
      {"another host", gateway, request("evil.example", "10443", kOld), false},
      {"another port", gateway, request("vpn.example.org", "443", kOld), false},
      {"host differs in case", gateway, request("VPN.example.org", "10443"), false},
      {"no port given: 443", default_port, request("vpn.example.org", "443"), true},
      {"no port given: not 10443", default_port, request("vpn.example.org", "10443"), false},
      {"one listed pin", pins, request("any", "1", kNew), true},
      {"both listed pins", pins, request("any", "1", kNew + "," + kOld), true},
      {"an unlisted pin", pins, request("any", "1", kOther), false},
      {"a listed and an unlisted pin", pins, request("any", "1", kOld + "," + kOther), false},
      {"no pin", pins, request("any", "1", ""), false},
      {"pin in upper case", pins, request("any", "1", std::string(64, 'A')), false},
      {"both: right gateway, unlisted pin", both, request("vpn.example.org", "10443", kOther),
       false},
      {"both: wrong gateway, listed pin", both, request("evil.example", "10443", kOld), false},
      {"both kept", both, request("vpn.example.org", "10443", kOld), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::gateway_allowed(c.organisation, c.request), c.allowed) << c.what;
  }
}

// Which problems of the files leave the gateway or the pins unknown, so
// that the helper refuses every connect: read by the real reader from
// files the cases write.
TEST(GatewayPolicy, UnknownGatewayOrPinsCloseTheGate) {
  const struct {
    const char* what;
    std::string drop_in;
    bool closed;
  } cases[] = {
      {"good pins", "[endpoints]\ntrusted-cert = " + kNew + "\n", false},
      {"a comma list", "[endpoints]\ntrusted-cert = " + kNew + "," + kOld + "\n", false},
      {"a pin with a line break", "[endpoints]\ntrusted-cert = " + kNew + "\\n" + kOld + "\n",
       true},
      {"a gateway with a line break", "[endpoints]\ngateway = vpn.example.org\\n:1\n", true},
      {"an empty gateway", "[endpoints]\ngateway =\n", true},
      {"a pin that is not UTF-8", "[endpoints]\ntrusted-cert = \xff\n", true},
      {"a line that does not parse", "[endpoints]\ntrusted-cert " + kNew + "\n", true},
      {"a bad issuer", "[endpoints]\nissuer =\n", false},
      {"a bad policy value", "[policy]\nautomatic = maybe\n", false},
      {"an unknown key", "[endpoints]\ngateway[de] = x.example\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "corvex.conf", "[endpoints]\ntrusted-cert = " + kOld + "\n");
    std::filesystem::create_directory(dir / "corvex.conf.d");
    write_file(dir / "corvex.conf.d" / "50-x.conf", c.drop_in);
    const config::OrganisationConfig organisation = config::read_organisation_config(dir.path());
    EXPECT_EQ(helper::gateway_unknown(organisation) != nullptr, c.closed) << c.what;
  }

  // A file that is not root's alone says nothing of the organisation's: it
  // is skipped, and the gate stays as the other files set it.
  TempDir dir;
  write_file(dir / "corvex.conf", "[endpoints]\ntrusted-cert = " + kNew + "\\n\n");
  ASSERT_EQ(::chown((dir / "corvex.conf").c_str(), 1000, 1000), 0);
  const config::OrganisationConfig organisation = config::read_organisation_config(dir.path());
  ASSERT_EQ(organisation.problems.size(), 1u);
  EXPECT_EQ(helper::gateway_unknown(organisation), nullptr);
}

std::string connect_request(const std::string& host, const std::string& port,
                            const std::string& trusted_cert) {
  return json{{"cmd", "connect"},       {"host", host},    {"port", port},
              {"username", "vpn-user"}, {"ticket", "T-1"}, {"trusted_cert", trusted_cert}}
             .dump() +
         "\n";
}

class HelperPolicyTest : public ::testing::Test {
 protected:
  void organisation(const std::string& text) { write_file("/etc/corvex/corvex.conf", text); }
  void drop_in(const std::string& name, const std::string& text) {
    std::filesystem::create_directories("/etc/corvex/corvex.conf.d");
    write_file("/etc/corvex/corvex.conf.d/" + name, text);
  }

  StandIn stand_in_;
  HelperProcess helper_{{.extra = {stand_in_.env_entry()}}};
};

// A local process that names a gateway or a pin of its own gets the
// refusal, and root starts nothing; the files are read at each connect, so
// a rotation's drop-in applies to the running helper.
TEST_F(HelperPolicyTest, RefusesAnotherGatewayAndAnUnlistedDigest) {
  organisation("[endpoints]\ngateway = vpn.example.org:10443\ntrusted-cert = " + kOld + "\n");
  EXPECT_EQ(exchange(connect_request("evil.example", "10443", kOld)), kNotAllowed);
  EXPECT_EQ(exchange(connect_request("vpn.example.org", "443", kOld)), kNotAllowed);
  EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", kNew)), kNotAllowed);
  EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", kNew + "," + kOld)), kNotAllowed);
  EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", "")), kNotAllowed);
  EXPECT_TRUE(stand_in_.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(protocol::kConfPath));

  // The rotation: the new certificate's pin joins the old one.
  drop_in("rotation.conf", "[endpoints]\ntrusted-cert = " + kOld + ";" + kNew + "\n");
  stand_in_.set_plan("vpn.example.org", "out Tunnel is up\nexit 0\n");
  const std::string lines =
      exchange(connect_request("vpn.example.org", "10443", kNew + "," + kOld));
  EXPECT_EQ(lines, "Tunnel is up\n");
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].conf,
            "host = vpn.example.org\nport = 10443\nusername = vpn-user\npassword = T-1\n"
            "trusted-cert = " +
                kNew + "\ntrusted-cert = " + kOld + "\n");
}

// A pin the helper cannot use is logged with its file, group and key; as it
// may have been the only certificate root is to trust, every connect is
// refused, the organisation's own gateway too, until the file is mended.
TEST_F(HelperPolicyTest, LogsUnusableValuesAndRefusesEveryConnect) {
  organisation("[endpoints]\ngateway = vpn.example.org:10443\ntrusted-cert = " + kOld.substr(2) +
               "\n");
  EXPECT_EQ(exchange(connect_request("evil.example", "10443", kOther)), kNotAllowed);
  EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", kOld)), kNotAllowed);
  EXPECT_TRUE(helper_.wait_for_stderr(
      "[corvex-helper] 配置文件 /etc/corvex/corvex.conf: [endpoints] trusted-cert 不是 64 位十六进制摘要\n"));
  EXPECT_TRUE(helper_.wait_for_stderr(std::string("[corvex-helper] ") + kRefusingAll + "\n"));
  EXPECT_TRUE(stand_in_.runs().empty());
}

// Each way the files used to drop the pins, and the connect went ahead with
// any certificate: now the helper refuses, or, for a file that is not root's
// alone, skips it and keeps to the others. "," between digests, the
// client's own separator, works as ";" does.
TEST_F(HelperPolicyTest, FailsClosedOnFilesItCannotUse) {
  organisation("[endpoints]\ngateway = vpn.example.org:10443\ntrusted-cert = " + kOld + "\n");
  stand_in_.set_plan("vpn.example.org", "out Tunnel is up\nexit 0\n");
  const std::string ours = connect_request("vpn.example.org", "10443", kOld);
  const std::string theirs = connect_request("vpn.example.org", "10443", kOther);
  const struct {
    const char* what;
    std::string drop_in;
    uid_t owner;
    mode_t mode;
    const char* ours;  // the reply to a connect with the organisation's pin
  } cases[] = {
      {"a line break", "[endpoints]\ntrusted-cert = " + kOld + "\\n" + kOther + "\n", 0, 0644,
       kNotAllowed},
      {"a line that does not parse", "[endpoints]\ntrusted-cert\n", 0, 0644, kNotAllowed},
      {"another user's file", "[endpoints]\ntrusted-cert = " + kOther + "\n", 1000, 0644,
       "Tunnel is up\n"},
      {"a group-writable file", "[endpoints]\ntrusted-cert = " + kOther + "\n", 0, 0664,
       "Tunnel is up\n"},
      {"a comma list", "[endpoints]\ntrusted-cert = " + kNew + "," + kOld + "\n", 0, 0644,
       "Tunnel is up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drop_in("50-x.conf", c.drop_in);
    ASSERT_EQ(::chown("/etc/corvex/corvex.conf.d/50-x.conf", c.owner, c.owner), 0);
    ASSERT_EQ(::chmod("/etc/corvex/corvex.conf.d/50-x.conf", c.mode), 0);
    EXPECT_EQ(exchange(ours), c.ours);
    EXPECT_EQ(exchange(theirs), kNotAllowed);
  }
  EXPECT_EQ(stand_in_.runs().size(), 3u);
  EXPECT_TRUE(helper_.wait_for_stderr(
      "[corvex-helper] 配置文件 /etc/corvex/corvex.conf.d/50-x.conf: 不属于 root(属主 uid 1000),已跳过\n"));
  EXPECT_TRUE(helper_.wait_for_stderr(
      "[corvex-helper] 配置文件 /etc/corvex/corvex.conf.d/50-x.conf: 组或其他用户可写,已跳过\n"));
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The files are read at every connect; what is wrong with them is said once
// per change of a file, not at every attempt.
TEST_F(HelperPolicyTest, WarnsOncePerChangeOfAFile) {
  organisation("[endpoints]\ngateway = vpn.example.org:10443\n");
  drop_in("50-x.conf", "[endpoints]\ntrusted-cert = 12\n[policy]\nautomatic = maybe\n");
  const std::string pin_line =
      "[corvex-helper] 配置文件 /etc/corvex/corvex.conf.d/50-x.conf: [endpoints] trusted-cert "
      "不是 64 位十六进制摘要\n";
  const std::string refusal = std::string("[corvex-helper] ") + kRefusingAll + "\n";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", kOld)), kNotAllowed);
  }
  EXPECT_EQ(count(helper_.stderr_text(), pin_line), 1u);
  EXPECT_EQ(count(helper_.stderr_text(), refusal), 1u);
  EXPECT_EQ(count(helper_.stderr_text(), "automatic 不是 true 或 false"), 1u);

  drop_in("50-x.conf", "[endpoints]\ntrusted-cert = 1234\n[policy]\nautomatic = maybe\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(exchange(connect_request("vpn.example.org", "10443", kOld)), kNotAllowed);
  }
  EXPECT_EQ(count(helper_.stderr_text(), pin_line), 2u);
  EXPECT_EQ(count(helper_.stderr_text(), refusal), 2u);
  EXPECT_EQ(count(helper_.stderr_text(), "automatic 不是 true 或 false"), 2u);
  EXPECT_TRUE(stand_in_.runs().empty());
}

// Without /etc/corvex keys the helper behaves as before, and a digest list
// reaches the file one line per digest; a malformed digest is refused as a
// value the file cannot take.
TEST_F(HelperPolicyTest, WithoutPolicyWritesEveryDigestAndRefusesMalformedOnes) {
  organisation("[policy]\nautomatic = true\n");
  stand_in_.set_plan("gw.example", "out Tunnel is up\nexit 0\n");
  EXPECT_EQ(exchange(connect_request("gw.example", "2382", kOld)), "Tunnel is up\n");
  EXPECT_EQ(exchange(connect_request("gw.example", "2382", kOld + "," + kNew)), "Tunnel is up\n");
  EXPECT_EQ(exchange(connect_request("gw.example", "2382", kOld + ";" + kNew)),
            "{\"error\":\"write conf failed\"}\n");
  EXPECT_EQ(exchange(connect_request("gw.example", "2382", "ab")),
            "{\"error\":\"write conf failed\"}\n");
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string head = "host = gw.example\nport = 2382\nusername = vpn-user\npassword = T-1\n";
  EXPECT_EQ(runs[0].conf, head + "trusted-cert = " + kOld + "\n");
  EXPECT_EQ(runs[1].conf, head + "trusted-cert = " + kOld + "\ntrusted-cert = " + kNew + "\n");
}

}  // namespace
}  // namespace corvex::test
