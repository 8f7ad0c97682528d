#include "client/common/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/signin/identity.h"
#include "config/organisation_config.h"
#include "endpoint_defaults.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

// The order matters: EachVariableOverridesItsField pairs these names by index with its list of
// fields.
constexpr const char* kVariables[] = {"OLV_KEYCLOAK", "OLV_CLIENT_ID", "OLV_SCOPE",
                                      "OLV_BRIDGE",   "OLV_VPN",       "OLV_TRUSTED_CERT"};

// Clears the variables before each test, so that values set in the shell running the tests cannot
// pass for defaults.
class EndpointConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) env_.set(name, std::nullopt);
  }
  test::ScopedEnv env_;
};

TEST_F(EndpointConfigTest, DefaultsComeFromTheBuildSettings) {
  const EndpointConfig config = EndpointConfig::from_env();
  EXPECT_EQ(config.issuer_url,
            std::string("https://") + build::kIdentityHost + "/realms/employees");
  EXPECT_EQ(config.client_id, "vpn-cli");
  EXPECT_EQ(config.scope, "openid email offline_access");
  EXPECT_EQ(config.bridge_url, std::string("https://") + build::kBridgeHost);
  EXPECT_EQ(config.gateway, std::string(build::kGatewayHost) + ":2382");
  EXPECT_EQ(config.trusted_cert, build::kGatewayCertDigest);
  // The default is a single digest in lower-case hex; a comma-separated list would fail both this
  // check and the next.
  EXPECT_EQ(config.trusted_cert.size(), 64u);
  EXPECT_EQ(config.trusted_cert.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto [host, port] = EndpointConfig::split_gateway(config.gateway);
  EXPECT_EQ(host, build::kGatewayHost);
  EXPECT_EQ(port, "2382");
}

// Each variable reaches exactly its own field; the others keep their defaults.
TEST_F(EndpointConfigTest, EachVariableOverridesItsField) {
  const EndpointConfig defaults = EndpointConfig::defaults();
  // Pointers to members let one loop read each field by index, in the order of kVariables.
  std::string EndpointConfig::*fields[] = {
      &EndpointConfig::issuer_url, &EndpointConfig::client_id, &EndpointConfig::scope,
      &EndpointConfig::bridge_url, &EndpointConfig::gateway,   &EndpointConfig::trusted_cert};
  for (std::size_t i = 0; i < std::size(kVariables); ++i) {
    SCOPED_TRACE(kVariables[i]);
    // Declared inside the loop so that each pass starts with the other variables cleared; a value
    // left over from pass 0 would show up in pass 1 as a wrong default.
    test::ScopedEnv one;
    // The outer spaces and the final slash show that the value is taken exactly as it stands. In
    // pass 4, OLV_VPN holds "  value 4/ ", and just the gateway changes to that text.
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
  // Both values count as unset: the empty one, and the one whose FF byte is not valid UTF-8.
  for (const char* value : {"", "vpn.\xff.example:1"}) {
    test::ScopedEnv one;
    one.set("OLV_VPN", value);
    EXPECT_EQ(EndpointConfig::from_env().gateway, defaults.gateway) << value;
  }
}

// Lowest first: built-in default, /etc/corvex/corvex.conf, a drop-in, the
// OLV_* variable; each level wins over the ones before it, field by field.
TEST_F(EndpointConfigTest, PrecedenceBuiltInFileDropInVariable) {
  const EndpointConfig defaults = EndpointConfig::defaults();
  // Four different digests, so that a mismatch shows which level a value came from.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  // File values have a second column because a certificate list changes its separator on the way
  // into the record. The variable needs none, since its text is expected back unchanged.
  struct Field {
    const char* key;
    const char* variable;
    std::string EndpointConfig::*field;
    std::string file, drop_in, variable_value;  // as written
    std::string from_file, from_drop_in;        // as the record holds them
  };
  const Field fields[] = {
      {"issuer", "OLV_KEYCLOAK", &EndpointConfig::issuer_url, "https://f.example/realms/e",
       "https://d.example/realms/e", "https://v.example/realms/e", "https://f.example/realms/e",
       "https://d.example/realms/e"},
      {"client-id", "OLV_CLIENT_ID", &EndpointConfig::client_id, "file-client", "drop-client",
       "var-client", "file-client", "drop-client"},
      {"scope", "OLV_SCOPE", &EndpointConfig::scope, "openid file", "openid drop", "openid var",
       "openid file", "openid drop"},
      {"bridge", "OLV_BRIDGE", &EndpointConfig::bridge_url, "https://fb.example",
       "https://db.example", "https://vb.example", "https://fb.example", "https://db.example"},
      {"gateway", "OLV_VPN", &EndpointConfig::gateway, "f.example:1", "d.example:2", "v.example:3",
       "f.example:1", "d.example:2"},
      // The file's list is separated by ";", the record's (and the
      // variable's, and the helper request's) by ",".
      {"trusted-cert", "OLV_TRUSTED_CERT", &EndpointConfig::trusted_cert, a, b + ";" + c,
       d + "," + a, a, b + "," + c},
  };
  // Ordered from weakest to strongest: the ">=" tests below and the index into `expected` both
  // depend on this order.
  enum Level { kBuiltIn, kFile, kDropIn, kVariable };
  for (const Field& f : fields) {
    for (const Level level : {kBuiltIn, kFile, kDropIn, kVariable}) {
      SCOPED_TRACE(std::string(f.key) + " level " + std::to_string(level));
      test::TempDir dir;
      test::ScopedEnv env;
      // Levels add up, so each winner is tested against real rivals. At kDropIn both files exist
      // and the drop-in's value is expected; at kVariable the two files are still there and the
      // variable must beat them.
      if (level >= kFile)
        test::write_file(dir / "corvex.conf",
                         "[endpoints]\n" + std::string(f.key) + " = " + f.file + "\n");
      if (level >= kDropIn) {
        std::filesystem::create_directories(dir / "corvex.conf.d");
        test::write_file(dir / "corvex.conf.d" / "rotation.conf",
                         "[endpoints]\n" + std::string(f.key) + " = " + f.drop_in + "\n");
      }
      // Must come before EndpointConfig::from, which is where the variable is taken into account.
      if (level >= kVariable) env.set(f.variable, f.variable_value);
      const config::OrganisationConfig organisation = config::read_organisation_config(dir.path());
      EXPECT_TRUE(organisation.problems.empty());
      const EndpointConfig config = EndpointConfig::from(organisation);
      // One entry for each Level, in the order of the enum.
      const std::string expected[] = {defaults.*f.field, f.from_file, f.from_drop_in,
                                      f.variable_value};
      EXPECT_EQ(config.*f.field, expected[level]);
      // The other fields keep their defaults.
      for (const Field& other : fields) {
        // Compared by address, which works because both loops take references into the same array.
        if (&other != &f) {
          EXPECT_EQ(config.*other.field, defaults.*other.field) << other.key;
        }
      }
    }
  }
}

TEST_F(EndpointConfigTest, SignInModeFromPolicy) {
  const struct {
    const char* file;
    config::SignIn mode;
  } cases[] = {
      {"", config::SignIn::kWindow},
      {"[policy]\nsign-in = window\n", config::SignIn::kWindow},
      {"[policy]\nsign-in = browser\n", config::SignIn::kBrowser},
      {"[policy]\nsign-in = firefox\n", config::SignIn::kWindow},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "corvex.conf", c.file);
    EXPECT_EQ(EndpointConfig::from(config::read_organisation_config(dir.path())).sign_in, c.mode)
        << c.file;
  }
}

// The package's conffile holds every key, commented out, at the value the
// programs use without it: uncommented, it changes nothing.
TEST_F(EndpointConfigTest, ShippedConffileHoldsEveryKeyAtItsBuiltInValue) {
  const std::string shipped =
      test::read_file(std::string(CORVEX_BINARY_DIR) + "/packaging/corvex.conf");
  ASSERT_FALSE(shipped.empty());
  EXPECT_TRUE(
      config::read_organisation_config(std::filesystem::path(CORVEX_BINARY_DIR) / "packaging")
          .problems.empty());
  std::string uncommented;
  int keys = 0;
  for (std::size_t at = 0; at < shipped.size();) {
    const auto end = shipped.find('\n', at);
    std::string line = shipped.substr(at, end - at);
    at = end == std::string::npos ? shipped.size() : end + 1;
    // "#key = value" is a setting; "# text" a comment.
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      line.erase(0, 1);
      ++keys;
    }
    uncommented += line + "\n";
  }
  EXPECT_EQ(keys, 17);
  EXPECT_EQ(static_cast<std::size_t>(keys), config::known_settings().size());
  test::TempDir dir;
  test::write_file(dir / "corvex.conf", uncommented);
  const config::OrganisationConfig organisation = config::read_organisation_config(dir.path());
  EXPECT_TRUE(organisation.problems.empty()) << organisation.problems.front().text;
  const EndpointConfig defaults = EndpointConfig::defaults();
  const config::Endpoints& e = organisation.endpoints;
  EXPECT_EQ(e.issuer, defaults.issuer_url);
  EXPECT_EQ(e.client_id, defaults.client_id);
  EXPECT_EQ(e.scope, defaults.scope);
  EXPECT_EQ(e.bridge, defaults.bridge_url);
  EXPECT_EQ(e.gateway, defaults.gateway);
  EXPECT_EQ(e.trusted_certs, std::vector<std::string>{defaults.trusted_cert});
  const config::Policy& p = organisation.policy;
  EXPECT_EQ(p.automatic, false);
  EXPECT_FALSE(p.automatic_locked);
  EXPECT_EQ(p.autostart, false);
  EXPECT_FALSE(p.autostart_locked);
  EXPECT_EQ(p.sign_in, config::SignIn::kWindow);
  EXPECT_EQ(p.updates, config::UpdatePolicy::kSelf);
  EXPECT_EQ(p.ipv6_outside_tunnel, config::Ipv6OutsideTunnel::kBlock);
  EXPECT_EQ(p.captive_portal, config::PortalPolicy::kAssist);
  EXPECT_EQ(organisation.network.portal_probe, "http://probe.example.org/generate_204");
}

TEST(SplitGateway, SplitsAtTheLastColon) {
  struct Case {
    const char* gateway;
    const char* host;
    const char* port;
  };
  // Without a colon the port is 443, but a colon with nothing after it gives an empty port, not
  // 443. Brackets stay part of the host, and spaces are kept. An IPv6 address without brackets is
  // split inside the address: "2001:db8::1" becomes host "2001:db8:" and port "1".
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
  // The path is appended as it is, so an issuer that ends in a slash gets a double one; the
  // issuer's spelling carries straight into the URL.
  EXPECT_EQ(token_endpoint("https://sso.example/realms/employees/"),
            "https://sso.example/realms/employees//protocol/openid-connect/token");
}

}  // namespace
}  // namespace corvex
