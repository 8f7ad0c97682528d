// The tunnel program's lines that name the tunnel's address, DNS servers,
// search domains and interface, as openfortivpn 1.19 prints them.
#include "client/common/tunnel_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvex {
namespace {

TEST(TunnelLines, AddressLinesGiveTheAddressServersAndDomains) {
  struct Case {
    const char* line;
    std::optional<TunnelAddresses> expected;
  };
  const Case cases[] = {
      {"INFO:   Got addresses: [10.212.134.200], ns [10.212.134.1, 10.212.134.2]",
       TunnelAddresses{"10.212.134.200", {"10.212.134.1", "10.212.134.2"}, {}}},
      {"INFO:   Got addresses: [10.0.0.7], ns [10.0.0.53, 0.0.0.0], ns_suffix [corp.example]",
       TunnelAddresses{"10.0.0.7", {"10.0.0.53"}, {"corp.example"}}},
      {"INFO:   Got addresses: [10.0.0.7], ns [0.0.0.0, 0.0.0.0], ns_suffix [a.example;b.example]",
       TunnelAddresses{"10.0.0.7", {}, {"a.example", "b.example"}}},
      {"Got addresses: [10.212.134.200], ns [10.212.134.1]\r", TunnelAddresses{"10.212.134.200", {"10.212.134.1"}, {}}},
      // Lines of other shapes say nothing.
      {"INFO:   Tunnel is up and running.", std::nullopt},
      {"INFO:   Got addresses: [], ns [10.0.0.53]", std::nullopt},
      {"INFO:   Got addresses: [10.0.0.7, 10.0.0.8], ns [10.0.0.53]", std::nullopt},
      {"INFO:   Got addresses: [10.0.0.7], ns [10.0.0.53", std::nullopt},
      {"INFO:   Got addresses: [10.0.0.7]", std::nullopt},
      {"INFO:   Got addresses: [10.0.0.7], ns [10.0.0.53] and more", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_tunnel_addresses(c.line);
    // Presence is compared first, so a line wrongly accepted or wrongly refused is reported; the
    // values are read only when both sides have one.
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected) << c.line;
    }
  }
}

TEST(TunnelLines, InterfaceLineGivesTheInterface) {
  // The name is whatever stands between "Interface " and " is UP.", with or without the prefix or
  // a final line feed. An empty name or another state gives nothing, so DOWN is never taken for an
  // interface in use.
  EXPECT_EQ(parse_tunnel_interface("INFO:   Interface ppp0 is UP."), "ppp0");
  EXPECT_EQ(parse_tunnel_interface("Interface ppp12 is UP.\n"), "ppp12");
  EXPECT_EQ(parse_tunnel_interface("INFO:   Interface  is UP."), std::nullopt);
  EXPECT_EQ(parse_tunnel_interface("INFO:   Interface ppp0 is DOWN."), std::nullopt);
  EXPECT_EQ(parse_tunnel_interface("INFO:   Setting new routes..."), std::nullopt);
}

}  // namespace
}  // namespace corvex
