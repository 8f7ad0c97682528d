// The contract with Debian's real openfortivpn: the helper writes the file
// and starts the real program from the system PATH; pointed at a local TLS
// listener (openssl s_server with a certificate made for the test) it logs
// in with the file's user name, the ticket as credential and the realm, and
// it accepts the gateway's certificate only when its digest is the
// configured one, even when an authority the machine trusts vouches for it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/standin_resolved.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_gateway.h"

namespace corvex::test {
namespace {

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";
constexpr char kTicket[] = "T-9f3a";
const std::string kWrongDigest(64, '0');

std::string connect_request(const std::string& port, const std::string& digest) {
  return nlohmann::json{{"cmd", "connect"},       {"host", kGatewayName}, {"port", port},
                        {"username", "vpn-user"}, {"ticket", kTicket},    {"trusted_cert", digest}}
             .dump() +
         "\n";
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.find(part) != std::string::npos; });
}

// Sends a connect pinning `digests` (by default the gateway's own digest
// alone) and waits for the login to arrive; then lets go, so that the helper
// stops the real program. What the configuration file held while the
// program ran goes to `conf`.
void expect_login_arrives(TlsGateway& gateway, HelperProcess& helper,
                          const std::string& digests = "", std::string* conf = nullptr) {
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), connect_request(gateway.port(),
                                                     digests.empty() ? gateway.digest() : digests)),
            0);

  const std::string& received = gateway.wait_for("&ajax=1");
  if (conf) *conf = read_file(protocol::kConfPath);
  EXPECT_NE(received.find("POST /remote/logincheck HTTP/1.1\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find(std::string("\r\n\r\nusername=vpn-user&credential=") + kTicket +
                          "&realm=radius&ajax=1"),
            std::string::npos)
      << received;

  // The real program also ends on SIGTERM when the client lets go.
  LineStream lines(tunnel.get());
  EXPECT_EQ(lines.next(), "INFO:   Connected to gateway.");
  ASSERT_EQ(::shutdown(tunnel.get(), SHUT_WR), 0);
  EXPECT_TRUE(helper.wait_for_stderr("[corvex-helper] App 断开控制连接 → 结束隧道 pid="));
  lines.rest();
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

// Sends a connect with a digest that is not the gateway's: the program
// refuses the certificate, ends, and nothing of the login reaches the server.
void expect_refused_before_any_request(TlsGateway& gateway) {
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), connect_request(gateway.port(), kWrongDigest)), 0);
  const auto lines = LineStream(tunnel.get()).rest();

  EXPECT_TRUE(any_line_has(lines, "Gateway certificate validation failed"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(any_line_has(lines, gateway.digest())) << ::testing::PrintToString(lines);
  const std::string& received = gateway.wait_for_first_connection_end();
  EXPECT_EQ(received.find("POST "), std::string::npos) << received;
  EXPECT_EQ(received.find(kTicket), std::string::npos) << received;
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

class RealOpenfortivpn : public ::testing::Test {
 protected:
  TlsGateway gateway_;
  HelperProcess helper_{{.path = kSystemPath}};
};

TEST_F(RealOpenfortivpn, LogsInWithUserTicketAndRealmFromTheFile) {
  expect_login_arrives(gateway_, helper_);
}

TEST_F(RealOpenfortivpn, RefusesAGatewayWhoseCertificateIsNotTheTrustedOne) {
  expect_refused_before_any_request(gateway_);
}

// During a certificate rotation the file holds two trusted-cert lines; the
// real program takes every one of them, so the gateway's digest in second
// place still lets the login through.
TEST_F(RealOpenfortivpn, AcceptsTheGatewayByTheSecondOfTwoPins) {
  expect_login_arrives(gateway_, helper_, kWrongDigest + "," + gateway_.digest());
}

// Where systemd-resolved serves the machine's DNS, the file also tells the
// program to keep out of DNS (set-dns, pppd-use-peerdns) and what to name
// the link (pppd-ifname); openfortivpn 1.19 accepts all three keys (an
// unknown one would make it warn first, before "Connected to gateway.")
// and signs in as before.
TEST(RealOpenfortivpnUnderResolved, AcceptsTheFileThatLeavesDnsToTheHelper) {
  TlsGateway gateway;
  ResolvedMachine machine;
  HelperProcess helper({.path = kSystemPath, .extra = {machine.bus_entry()}});
  std::string conf;
  expect_login_arrives(gateway, helper, "", &conf);
  EXPECT_NE(conf.find("\ntrusted-cert = " + gateway.digest() +
                      "\nset-dns = 0\npppd-use-peerdns = 0\npppd-ifname = ppp-corvex1\n"),
            std::string::npos)
      << conf;
  // It never came up, so there was nothing to hand over.
  EXPECT_EQ(machine.resolved().calls(), std::vector<std::string>{});
}

// Where the trust in the gateway's authority comes from.
enum class Trust {
  kMachine,            // the system's certificate store holds it
  kHelperEnvironment,  // the helper was started with SSL_CERT_FILE/SSL_CERT_DIR naming it
};

class TrustedAuthority : public ::testing::TestWithParam<Trust> {
 protected:
  void SetUp() override {
    HelperEnv env{.path = kSystemPath};
    if (GetParam() == Trust::kMachine) {
      trust_.emplace(gateway_.authority());
    } else {
      env.extra = {"SSL_CERT_FILE=" + gateway_.authority().string(),
                   "SSL_CERT_DIR=" + gateway_.authority().parent_path().string()};
    }
    helper_.emplace(std::move(env));
  }

  TlsGateway gateway_;
  std::optional<SystemTrust> trust_;
  std::optional<HelperProcess> helper_;
};

// A certificate that an authority the machine trusts has issued for the
// gateway's name (a mis-issuing authority, a TLS-inspection root) is not
// enough: the user name and the ticket go only to the pinned certificate.
TEST_P(TrustedAuthority, OnlyThePinnedDigestLetsTheGatewayIn) {
  expect_refused_before_any_request(gateway_);
  expect_login_arrives(gateway_, *helper_);
}

INSTANTIATE_TEST_SUITE_P(Pin, TrustedAuthority,
                         ::testing::Values(Trust::kMachine, Trust::kHelperEnvironment),
                         [](const auto& info) {
                           return std::string(info.param == Trust::kMachine ? "machine_store"
                                                                            : "helper_environment");
                         });

}  // namespace
}  // namespace corvex::test
