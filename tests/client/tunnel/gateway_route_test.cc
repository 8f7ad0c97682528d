// The way to the gateway, read from the kernel of the test's own network
// namespace while the test changes interfaces and routes as a network move
// or the tunnel program would.
#include "client/tunnel/gateway_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <functional>
#include <ostream>

#include "tests/support/test_network.h"

namespace corvex {

// Found by GoogleTest through the type's namespace.
void PrintTo(const GatewayRoute& route, std::ostream* os) {
  *os << "{interface " << route.interface << ", source \"" << route.source << "\", addresses";
  for (const auto& address : route.addresses) *os << " " << address;
  *os << "}";
}

namespace test {
namespace {

// inet_pton stores the address in network byte order, the form in_addr carries, so s_addr can be
// compared without conversion.
in_addr gateway() {
  in_addr address{};
  ::inet_pton(AF_INET, TestNetwork::kGateway, &address);
  return address;
}

// A failed query throws and so fails the test. It can't pass for an empty route, which is a valid
// answer of its own: the "no route left" case expects exactly that.
GatewayRoute route_now() {
  const Result<GatewayRoute> route = GatewayRoute::query(gateway());
  if (!route) throw std::runtime_error(route.error());
  return *route;
}

// if_nametoindex gives 0 for a name the kernel doesn't know, so call this only once the interface
// exists.
int index_of(const char* name) { return static_cast<int>(if_nametoindex(name)); }

TEST(GatewayRoute, MovedJudgesTheWayOutNotTheWayItWasSet) {
  const GatewayRoute wifi{3, "192.0.2.10", {"192.0.2.10"}};
  struct Case {
    const char* name;
    GatewayRoute before, after;
    bool moved;
  };
  // The rule is one-sided. Going from {.10} to {.10, .99} is a move although interface and source
  // stay the same; going back is none, as the source .10 is still there. Likewise losing the route
  // is a move, but gaining one where there was none is not.
  const std::vector<Case> cases = {
      {"unchanged", wifi, wifi, false},
      {"no route any more", wifi, GatewayRoute{}, true},
      {"another interface", wifi, GatewayRoute{4, "198.51.100.20", {"198.51.100.20"}}, true},
      {"another source address", wifi, GatewayRoute{3, "192.0.2.77", {"192.0.2.10", "192.0.2.77"}},
       true},
      {"a new address on the interface", wifi,
       GatewayRoute{3, "192.0.2.10", {"192.0.2.10", "192.0.2.99"}}, true},
      {"an address gone, the used one kept",
       GatewayRoute{3, "192.0.2.10", {"192.0.2.10", "192.0.2.99"}}, wifi, false},
      {"no route before", GatewayRoute{}, wifi, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatewayRoute::moved(c.before, c.after), c.moved) << c.name;
  }
}

TEST(GatewayRoute, NamesTheInterfaceItsSourceAndItsAddresses) {
  // Comes before the query, since the route and the index of wifi0 are both read from the live
  // kernel state.
  TestNetwork network;
  const GatewayRoute route = route_now();
  EXPECT_EQ(route.interface, index_of("wifi0"));
  EXPECT_EQ(route.source, "192.0.2.10");
  EXPECT_EQ(route.addresses, std::vector<std::string>{"192.0.2.10"});
}

// Each change on a network of its own; the route is asked before and after.
TEST(GatewayRoute, TheKernelsAnswerAfterEachChange) {
  struct Case {
    const char* name;
    std::function<void(TestNetwork&)> change;
    bool moved;
    std::function<GatewayRoute(const GatewayRoute&)> expected;  // from the route before
  };
  const std::vector<Case> cases = {
      {"the tunnel's own interface and routes",
       [](TestNetwork& n) { n.bring_up_tunnel_interface(); }, false,
       [](const GatewayRoute& before) { return before; }},
      {"cable taking over", [](TestNetwork& n) { n.switch_to_cable(); }, true,
       [](const GatewayRoute&) {
         // The index is looked up when the case runs, because the table is built before the loop
         // creates any network.
         return GatewayRoute{index_of("cable0"), "198.51.100.20", {"198.51.100.20"}};
       }},
      {"a new address on the way out", [](TestNetwork& n) { n.add_wifi_address("192.0.2.99/24"); },
       true,
       [](const GatewayRoute& before) {
         return GatewayRoute{before.interface, "192.0.2.10", {"192.0.2.10", "192.0.2.99"}};
       }},
      {"no route left", [](TestNetwork& n) { n.remove_default_route(); }, true,
       [](const GatewayRoute&) { return GatewayRoute{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork network;
    const GatewayRoute before = route_now();
    c.change(network);
    const GatewayRoute after = route_now();
    // Compares the whole route, so a wrong field shows up even where the verdict on moving would
    // still be right.
    EXPECT_EQ(after, c.expected(before));
    EXPECT_EQ(GatewayRoute::moved(before, after), c.moved);
  }
}

TEST(GatewayRoute, ResolvesLiteralsAndNamesAndGivesNothingForUnknownHosts) {
  const auto literal = resolve_gateway("203.0.113.7");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->s_addr, gateway().s_addr);
  const auto local = resolve_gateway("localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(ntohl(local->s_addr), INADDR_LOOPBACK);
  // The top-level domain .invalid is reserved and never has real hosts.
  EXPECT_FALSE(resolve_gateway("no-such-gateway.invalid"));
}

}  // namespace
}  // namespace test
}  // namespace corvex
