#include "config/organisation_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvex::config {
namespace {

using test::write_file;

const std::string kOld(64, 'a');
const std::string kNew(64, 'b');

class OrganisationConfigTest : public ::testing::Test {
 protected:
  void main_file(const std::string& text) { write_file(dir_ / "corvex.conf", text); }
  void drop_in(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "corvex.conf.d");
    write_file(dir_ / "corvex.conf.d" / name, text);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  OrganisationConfig read() const { return read_organisation_config(dir_.path()); }

  test::TempDir dir_;
};

TEST_F(OrganisationConfigTest, NoFilesLeaveEverythingUnset) {
  const OrganisationConfig config = read_organisation_config(dir_ / "missing");
  EXPECT_FALSE(config.endpoints.issuer);
  EXPECT_FALSE(config.endpoints.gateway);
  EXPECT_FALSE(config.endpoints.trusted_certs);
  EXPECT_FALSE(config.policy.automatic);
  EXPECT_FALSE(config.policy.automatic_locked);
  EXPECT_FALSE(config.policy.updates);
  EXPECT_TRUE(config.problems.empty());
}

TEST_F(OrganisationConfigTest, ReadsEveryKey) {
  main_file(
      "# the organisation's settings\n"
      "[endpoints]\n"
      "issuer = https://sso.example.org/realms/employees\n"
      "client-id=vpn-desktop\n"
      "scope = openid offline_access\n"
      "bridge = https://bridge.example.org\n"
      "gateway = vpn.example.org:10443\n"
      "trusted-cert = " +
      kOld + ";" + kNew +
      "\n"
      "\n"
      "[policy]\n"
      "automatic = true\n"
      "automatic-locked = true\n"
      "autostart = false\n"
      "autostart-locked = false\n"
      "sign-in = browser\n"
      "updates = false\n");
  const OrganisationConfig config = read();
  EXPECT_EQ(config.problems, std::vector<std::string>{});
  EXPECT_EQ(config.endpoints.issuer, "https://sso.example.org/realms/employees");
  EXPECT_EQ(config.endpoints.client_id, "vpn-desktop");
  EXPECT_EQ(config.endpoints.scope, "openid offline_access");
  EXPECT_EQ(config.endpoints.bridge, "https://bridge.example.org");
  EXPECT_EQ(config.endpoints.gateway, "vpn.example.org:10443");
  EXPECT_EQ(config.endpoints.trusted_certs, (std::vector<std::string>{kOld, kNew}));
  EXPECT_EQ(config.policy.automatic, true);
  EXPECT_TRUE(config.policy.automatic_locked);
  EXPECT_EQ(config.policy.autostart, false);
  EXPECT_FALSE(config.policy.autostart_locked);
  EXPECT_EQ(config.policy.sign_in, SignIn::kBrowser);
  EXPECT_EQ(config.policy.updates, UpdatePolicy::kManaged);
}

// Each word of the updates policy, and the older true and false that fleets
// already deploy: true kept its meaning (the tray updates itself), false
// still means the tray never asks the update server.
TEST_F(OrganisationConfigTest, UpdatesReadsEveryPolicyAndTheOlderBooleans) {
  const std::pair<const char*, UpdatePolicy> cases[] = {
      {"self", UpdatePolicy::kSelf},       {"notify", UpdatePolicy::kNotify},
      {"managed", UpdatePolicy::kManaged}, {"true", UpdatePolicy::kSelf},
      {"false", UpdatePolicy::kManaged},
  };
  for (const auto& [value, policy] : cases) {
    SCOPED_TRACE(value);
    main_file(std::string("[policy]\nupdates = ") + value + "\n");
    const OrganisationConfig config = read();
    EXPECT_EQ(config.problems, std::vector<std::string>{});
    EXPECT_EQ(config.policy.updates, policy);
    EXPECT_EQ(config.policy.update_policy(), policy);
    // Spelt in `--status --json` as in the file.
    if (value[0] != 't' && value[0] != 'f') {
      EXPECT_EQ(update_policy_key(policy), value);
    }
  }
  main_file("[policy]\nupdates = yes\n");
  EXPECT_EQ(read().problems,
            std::vector<std::string>{"配置文件 " + path("corvex.conf") +
                                     ": [policy] updates 不是 self、notify 或 managed"});
  EXPECT_FALSE(read().policy.updates);
  // Unset, the tray updates itself as it always did.
  EXPECT_EQ(Policy{}.update_policy(), UpdatePolicy::kSelf);
}

// Drop-ins apply after the main file in byte order of their names, each
// winning key by key; files not named *.conf do not count.
TEST_F(OrganisationConfigTest, DropInsWinKeyByKeyInNameOrder) {
  main_file(
      "[endpoints]\ngateway = main.example:1\nbridge = https://main.example\n"
      "[policy]\nsign-in = browser\n");
  drop_in("20-rotation.conf",
          "[endpoints]\ntrusted-cert = " + kOld + ";" + kNew + ";\ngateway = twenty.example:2\n");
  drop_in("10-site.conf", "[endpoints]\ngateway = ten.example:3\nissuer = https://ten.example\n");
  drop_in("30-later.conf~", "[endpoints]\ngateway = backup.example:4\n");
  drop_in("40-old.conf.dpkg-old", "[endpoints]\ngateway = old.example:5\n");
  std::filesystem::create_directories(dir_ / "corvex.conf.d" / "50-folder.conf");

  std::vector<std::string> problems;
  const auto files = config_files(dir_.path(), problems);
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir_ / "corvex.conf",
                                                       dir_ / "corvex.conf.d/10-site.conf",
                                                       dir_ / "corvex.conf.d/20-rotation.conf"}));
  const OrganisationConfig config = read();
  EXPECT_EQ(config.problems, std::vector<std::string>{});
  EXPECT_EQ(config.endpoints.gateway, "twenty.example:2");
  EXPECT_EQ(config.endpoints.issuer, "https://ten.example");
  EXPECT_EQ(config.endpoints.bridge, "https://main.example");
  EXPECT_EQ(config.endpoints.trusted_certs, (std::vector<std::string>{kOld, kNew}));
  EXPECT_EQ(config.policy.sign_in, SignIn::kBrowser);
}

// Drop-ins apply without a main file too.
TEST_F(OrganisationConfigTest, DropInsWithoutMainFile) {
  drop_in("rotation.conf", "[endpoints]\ntrusted-cert = " + kNew + "\n");
  EXPECT_EQ(read().endpoints.trusted_certs, std::vector<std::string>{kNew});
}

// Every value that cannot be used is said with the file, the group and the
// key, and ignored: an earlier file's value stays and the rest applies.
TEST_F(OrganisationConfigTest, UnusableValuesAreLoggedAndIgnored) {
  main_file("[endpoints]\ntrusted-cert = " + kOld +
            "\ngateway = main.example:1\n"
            "[policy]\nautomatic = true\nsign-in = window\n");
  struct Case {
    std::string line;
    std::string problem;
  };
  const Case cases[] = {
      {"[endpoints]\ntrusted-cert = " + kNew.substr(1),
       "[endpoints] trusted-cert 不是 64 位十六进制摘要"},
      {"[endpoints]\ntrusted-cert = " + std::string(64, 'A'),
       "[endpoints] trusted-cert 不是 64 位十六进制摘要"},
      {"[endpoints]\ntrusted-cert = " + kNew + "," + kOld,
       "[endpoints] trusted-cert 不是 64 位十六进制摘要"},
      {"[endpoints]\ntrusted-cert = " + kNew + ";;" + kOld,
       "[endpoints] trusted-cert 不是 64 位十六进制摘要"},
      {"[endpoints]\ntrusted-cert =", "[endpoints] trusted-cert 不是 64 位十六进制摘要"},
      {"[endpoints]\ngateway =", "[endpoints] gateway 为空"},
      {"[endpoints]\ngateway = a\\nhost = evil", "[endpoints] gateway 含有控制字符"},
      {"[policy]\nautomatic = yes", "[policy] automatic 不是 true 或 false"},
      {"[policy]\nautomatic-locked = 1", "[policy] automatic-locked 不是 true 或 false"},
      {"[policy]\nsign-in = Browser", "[policy] sign-in 不是 window 或 browser"},
      {"[policy]\nupdate = false", "[policy] update 不是已知的设置,已忽略"},
      {"[endpoints]\ngateway[zh_CN] = x.example",
       "[endpoints] gateway[zh_CN] 不是已知的设置,已忽略"},
      {"[Policy]\nupdates = false", "[Policy] 不是已知的组,整组已忽略"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    drop_in("50-bad.conf", c.line + "\n[policy]\nupdates = false\n");
    const OrganisationConfig config = read();
    EXPECT_EQ(config.problems,
              std::vector<std::string>{"配置文件 " + path("corvex.conf.d/50-bad.conf") + ": " +
                                       c.problem});
    EXPECT_EQ(config.endpoints.trusted_certs, std::vector<std::string>{kOld});
    EXPECT_EQ(config.endpoints.gateway, "main.example:1");
    EXPECT_EQ(config.policy.automatic, true);
    EXPECT_FALSE(config.policy.automatic_locked);
    EXPECT_EQ(config.policy.sign_in, SignIn::kWindow);
    // The rest of the same file still applies.
    EXPECT_EQ(config.policy.updates, UpdatePolicy::kManaged);
  }
}

// A file that is not a key file at all is ignored whole, with its name and
// GLib's reason; the other files still apply.
TEST_F(OrganisationConfigTest, UnreadableFileIsLoggedAndSkipped) {
  main_file("gateway = no-group.example\n");
  drop_in("10-good.conf", "[endpoints]\ngateway = good.example:1\n");
  const OrganisationConfig config = read();
  ASSERT_EQ(config.problems.size(), 1u);
  EXPECT_TRUE(config.problems[0].starts_with("配置文件 " + path("corvex.conf") +
                                             ": 无法读取,整个文件已忽略: "))
      << config.problems[0];
  EXPECT_EQ(config.endpoints.gateway, "good.example:1");
}

TEST(SplitGatewayShared, SplitsAtTheLastColon) {
  EXPECT_EQ(split_gateway("vpn.example.org:2382"),
            (std::pair<std::string, std::string>{"vpn.example.org", "2382"}));
  EXPECT_EQ(split_gateway("vpn.example.org"),
            (std::pair<std::string, std::string>{"vpn.example.org", "443"}));
  EXPECT_EQ(split_gateway("[2001:db8::1]:10443"),
            (std::pair<std::string, std::string>{"[2001:db8::1]", "10443"}));
}

}  // namespace
}  // namespace corvex::config
