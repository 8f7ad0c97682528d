// The helper holds root to the organisation's gateway: the decision as a
// table, then the real helper in this test's private mount namespace, whose
// /etc/corvex (a tmpfs of the test's own, helper_fixture.h) the test writes.
#include "helper/gateway_policy.h"

#include <gtest/gtest.h>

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

// A value the helper cannot use is logged with its file, group and key, and
// the rest still holds.
TEST_F(HelperPolicyTest, LogsUnusableValuesAndHoldsToTheRest) {
  organisation("[endpoints]\ngateway = vpn.example.org:10443\ntrusted-cert = " + kOld.substr(2) +
               "\n");
  EXPECT_EQ(exchange(connect_request("evil.example", "10443", kOther)), kNotAllowed);
  EXPECT_TRUE(helper_.wait_for_stderr(
      "[corvex-helper] 配置文件 /etc/corvex/corvex.conf: [endpoints] trusted-cert 不是 64 位十六进制摘要\n"));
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
