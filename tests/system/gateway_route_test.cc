// The way to the gateway, read from the kernel of the test's own network
// namespace while the test changes interfaces and routes as a network move
// or the tunnel program would.
#include "client/tunnel/gateway_route.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

in_addr gateway() {
  in_addr address{};
  ::inet_pton(AF_INET, TestNetwork::kGateway, &address);
  return address;
}

// Asks afresh on each call, so a test can hold one answer from before a change and one from after.
// A failed query throws and so fails the test; having no route is not a failure but comes back as
// an empty GatewayRoute.
GatewayRoute route_now() {
  const Result<GatewayRoute> route = GatewayRoute::query(gateway());
  if (!route) throw std::runtime_error(route.error());
  return *route;
}

// An unknown name gives 0, which is no real interface's index, so a missing interface shows up as
// a mismatch.
int index_of(const char* name) { return static_cast<int>(if_nametoindex(name)); }

// The order of the two routes matters: going from {.10} to {.10, .99} is a move, while going from
// {.10, .99} back to {.10} is not, as the source .10 is still there. Gaining a route where there
// was none is not a move either.
TEST(GatewayRoute, MovedJudgesTheWayOutNotTheWayItWasSet) {
  const GatewayRoute wifi{3, "192.0.2.10", {"192.0.2.10"}};
  struct Case {
    const char* name;
    GatewayRoute before, after;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"unchanged", wifi, wifi, false},
      {"no route any more", wifi, GatewayRoute{}, true},
      {"another interface", wifi, GatewayRoute{4, "198.51.100.20", {"198.51.100.20"}}, true},
      {"another source address", wifi, GatewayRoute{3, "192.0.2.77", {"192.0.2.10", "192.0.2.77"}}, true},
      {"a new address on the interface", wifi, GatewayRoute{3, "192.0.2.10", {"192.0.2.10", "192.0.2.99"}}, true},
      {"an address gone, the used one kept", GatewayRoute{3, "192.0.2.10", {"192.0.2.10", "192.0.2.99"}}, wifi,
       false},
      {"no route before", GatewayRoute{}, wifi, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatewayRoute::moved(c.before, c.after), c.moved) << c.name;
  }
}

TEST(GatewayRoute, NamesTheInterfaceItsSourceAndItsAddresses) {
  TestNetwork network;
  const GatewayRoute route = route_now();
  EXPECT_EQ(route.interface, index_of("wifi0"));
  EXPECT_EQ(route.source, "192.0.2.10");
  EXPECT_EQ(route.addresses, std::vector<std::string>{"192.0.2.10"});
}

TEST(GatewayRoute, TheTunnelsOwnInterfaceAndRoutesLeaveTheWayOutAsItWas) {
  TestNetwork network;
  const GatewayRoute before = route_now();
  network.bring_up_tunnel_interface();
  const GatewayRoute after = route_now();
  // Stricter than the check on moved(), which would also accept the loss of an unused address.
  EXPECT_EQ(after, before);
  EXPECT_FALSE(GatewayRoute::moved(before, after));
}

TEST(GatewayRoute, CableTakingOverMovesIt) {
  TestNetwork network;
  const GatewayRoute before = route_now();
  network.switch_to_cable();
  const GatewayRoute after = route_now();
  EXPECT_EQ(after.interface, index_of("cable0"));
  EXPECT_EQ(after.source, "198.51.100.20");
  EXPECT_TRUE(GatewayRoute::moved(before, after));
}

TEST(GatewayRoute, ANewAddressOnTheWayOutMovesIt) {
  TestNetwork network;
  const GatewayRoute before = route_now();
  network.add_wifi_address("192.0.2.99/24");
  const GatewayRoute after = route_now();
  // The comparison depends on order. The outer parentheses keep the macro from splitting its
  // arguments at the comma inside the braces.
  EXPECT_EQ(after.addresses, (std::vector<std::string>{"192.0.2.10", "192.0.2.99"}));
  EXPECT_TRUE(GatewayRoute::moved(before, after));
}

TEST(GatewayRoute, NoRouteLeftIsAnAnswerAndMovesIt) {
  TestNetwork network;
  const GatewayRoute before = route_now();
  network.remove_default_route();
  const GatewayRoute after = route_now();
  EXPECT_EQ(after, GatewayRoute{});
  EXPECT_TRUE(GatewayRoute::moved(before, after));
}

TEST(GatewayRoute, ResolvesLiteralsAndNamesAndGivesNothingForUnknownHosts) {
  const auto literal = resolve_gateway("203.0.113.7");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->s_addr, gateway().s_addr);
  const auto local = resolve_gateway("localhost");
  ASSERT_TRUE(local);
  // INADDR_LOOPBACK is in host byte order and s_addr in network order, hence the conversion.
  EXPECT_EQ(ntohl(local->s_addr), INADDR_LOOPBACK);
  // The .invalid domain is reserved never to exist.
  EXPECT_FALSE(resolve_gateway("no-such-gateway.invalid"));
}

}  // namespace
}  // namespace corvex::test
