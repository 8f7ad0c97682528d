#include "client/common/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "client/signin/identity.h"
#include "endpoint_defaults.h"
#include "tests/support/scoped_env.h"

namespace corvex {
namespace {

constexpr const char* kVariables[] = {"OLV_KEYCLOAK", "OLV_CLIENT_ID", "OLV_SCOPE",
                                      "OLV_BRIDGE",   "OLV_VPN",       "OLV_TRUSTED_CERT"};

class EndpointConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) env_.set(name, std::nullopt);
  }
  test::ScopedEnv env_;
};

TEST_F(EndpointConfigTest, DefaultsComeFromTheBuildSettings) {
  const EndpointConfig config = EndpointConfig::from_env();
  EXPECT_EQ(config.issuer_url, std::string("https://") + build::kIdentityHost + "/realms/employees");
  EXPECT_EQ(config.client_id, "vpn-cli");
  EXPECT_EQ(config.scope, "openid email offline_access");
  EXPECT_EQ(config.bridge_url, std::string("https://") + build::kBridgeHost);
  EXPECT_EQ(config.gateway, std::string(build::kGatewayHost) + ":2382");
  EXPECT_EQ(config.trusted_cert, build::kGatewayCertDigest);
  EXPECT_EQ(config.trusted_cert.size(), 64u);
  EXPECT_EQ(config.trusted_cert.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto [host, port] = EndpointConfig::split_gateway(config.gateway);
  EXPECT_EQ(host, build::kGatewayHost);
  EXPECT_EQ(port, "2382");
}

// Each variable reaches exactly its own field; the others keep their defaults.
TEST_F(EndpointConfigTest, EachVariableOverridesItsField) {
  const EndpointConfig defaults = EndpointConfig::defaults();
  std::string EndpointConfig::*fields[] = {
      &EndpointConfig::issuer_url, &EndpointConfig::client_id, &EndpointConfig::scope,
      &EndpointConfig::bridge_url, &EndpointConfig::gateway,   &EndpointConfig::trusted_cert};
  for (std::size_t i = 0; i < std::size(kVariables); ++i) {
    SCOPED_TRACE(kVariables[i]);
    test::ScopedEnv one;
    one.set(kVariables[i], "  value " + std::to_string(i) + "/ ");
    const EndpointConfig config = EndpointConfig::from_env();
    for (std::size_t j = 0; j < std::size(fields); ++j) {
      const std::string expected =
          i == j ? "  value " + std::to_string(i) + "/ " : defaults.*fields[j];
      EXPECT_EQ(config.*fields[j], expected) << "field " << j;
    }
  }
}

TEST_F(EndpointConfigTest, EmptyOrNonUnicodeValuesFallBackToTheDefault) {
  const EndpointConfig defaults = EndpointConfig::defaults();
  for (const char* value : {"", "vpn.\xff.example:1"}) {
    test::ScopedEnv one;
    one.set("OLV_VPN", value);
    EXPECT_EQ(EndpointConfig::from_env().gateway, defaults.gateway) << value;
  }
}

TEST(SplitGateway, SplitsAtTheLastColon) {
  struct Case {
    const char* gateway;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"vpn.example.org:2382", "vpn.example.org", "2382"},
      {"vpn.example.org", "vpn.example.org", "443"},
      {"a:b:c", "a:b", "c"},
      {"[2001:db8::1]:10443", "[2001:db8::1]", "10443"},
      {"2001:db8::1", "2001:db8:", "1"},
      {"vpn.example.org:", "vpn.example.org", ""},
      {":8443", "", "8443"},
      {"", "", "443"},
      {" vpn :x ", " vpn ", "x "},
  };
  for (const Case& c : cases) {
    const auto [host, port] = EndpointConfig::split_gateway(c.gateway);
    EXPECT_EQ(host, c.host) << c.gateway;
    EXPECT_EQ(port, c.port) << c.gateway;
  }
}

TEST(IdentityEndpoints, AppendTheRealmPathsUnchanged) {
  EXPECT_EQ(token_endpoint("https://sso.example/realms/employees"),
            "https://sso.example/realms/employees/protocol/openid-connect/token");
  EXPECT_EQ(authorization_endpoint("https://sso.example/realms/employees"),
            "https://sso.example/realms/employees/protocol/openid-connect/auth");
  EXPECT_EQ(token_endpoint("https://sso.example/realms/employees/"),
            "https://sso.example/realms/employees//protocol/openid-connect/token");
}

}  // namespace
}  // namespace corvex
