// The company network's beacon asked as the flow asks it: real TLS
// connections to the stand-in beacon on loopback, and the kernel's routes of
// the test's own network namespace.
#include "client/tunnel/trusted_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/beacon_standin.h"
#include "tests/support/test_network.h"

namespace corvex {
namespace {

using test::BeaconStandIn;

Beacon beacon_at(const std::string& address, std::vector<std::string> digests) {
  const auto [host, port] = config::split_gateway(address);
  return Beacon{host, port, std::move(digests)};
}

// A listed digest is inside; anything else is outside: another certificate,
// silence until the time limit, a refusal. The second of two listed digests
// (a rotation) counts as the first does. Each case is one connection.
TEST(TrustedNetwork, OnlyAListedCertificateIsInside) {
  BeaconStandIn beacon;
  const std::string first = beacon.first_digest();
  const std::string second = beacon.second_digest();
  const std::string other(64, 'c');
  struct Case {
    const char* name;
    BeaconStandIn::Answer answer;
    std::vector<std::string> listed;
    bool inside;
    std::string result;  // how the result begins
  };
  const Case cases[] = {
      {"the listed digest",
       BeaconStandIn::Answer::kFirstCertificate,
       {first},
       true,
       "证书摘要在列"},
      {"an unlisted one",
       BeaconStandIn::Answer::kFirstCertificate,
       {other},
       false,
       "证书不在列: " + first},
      {"the second of two (rotation)",
       BeaconStandIn::Answer::kSecondCertificate,
       {first, second},
       true,
       "证书摘要在列"},
      {"the old one retired",
       BeaconStandIn::Answer::kFirstCertificate,
       {second},
       false,
       "证书不在列: " + first},
      {"no answer", BeaconStandIn::Answer::kSilence, {first, second}, false, "无回答: "},
  };
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beacon.answer(c.answer);
    const auto before = std::chrono::system_clock::now();
    const BeaconCheck check = TrustedNetwork::check(beacon_at(beacon.address(), c.listed));
    EXPECT_EQ(check.inside, c.inside);
    EXPECT_TRUE(check.result.starts_with(c.result)) << check.result;
    EXPECT_GE(check.at, before);
    EXPECT_EQ(beacon.connections(), ++connections);
  }
  beacon.answer(BeaconStandIn::Answer::kRefusal);
  const BeaconCheck refused = TrustedNetwork::check(beacon_at(beacon.address(), {first}));
  EXPECT_FALSE(refused.inside);
  EXPECT_TRUE(refused.result.starts_with("无回答: ")) << refused.result;
  EXPECT_EQ(beacon.connections(), connections);
}

// Only what the organisation names completely is a beacon.
TEST(TrustedNetwork, BeaconOnlyFromBothKeys) {
  const std::vector<std::string> digests{std::string(64, 'a')};
  config::TrustedNetwork configured;
  EXPECT_FALSE(TrustedNetwork::beacon(configured));
  configured.beacon = "beacon.corp.example:8443";
  EXPECT_FALSE(TrustedNetwork::beacon(configured));
  configured.beacon_certs = digests;
  const auto beacon = TrustedNetwork::beacon(configured);
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->host, "beacon.corp.example");
  EXPECT_EQ(beacon->port, "8443");
  EXPECT_EQ(beacon->digests, digests);
}

// Never through the tunnel: a beacon the kernel routes through the tunnel's
// interface is not asked at all (it would answer from anywhere), while one
// reached on another interface still is, with the tunnel the default route.
TEST(TrustedNetwork, ARouteThroughTheTunnelIsOutside) {
  test::TestNetwork network;
  network.bring_up_tunnel_interface();
  BeaconStandIn beacon;
  const BeaconCheck through = TrustedNetwork::check(
      beacon_at(std::string(test::TestNetwork::kCompanyAddress) + ":443", {beacon.first_digest()}));
  EXPECT_FALSE(through.inside);
  EXPECT_EQ(through.result, "路由经隧道 ppp0");

  const BeaconCheck beside =
      TrustedNetwork::check(beacon_at(beacon.address(), {beacon.first_digest()}));
  EXPECT_TRUE(beside.inside) << beside.result;
  EXPECT_EQ(beacon.connections(), 1);
}

}  // namespace
}  // namespace corvex
