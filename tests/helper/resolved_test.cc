// Whether the tunnel carries the default route: pure functions over the
// routing table's text, as tables. (How the machine's files say that
// systemd-resolved serves its DNS is tested with the protocol.)
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helper/tunnel_routes.h"

namespace corvex::helper {
namespace {

// /proc/net/route as the kernel writes it on a little-endian machine is
// what these rows hold; the helper reads it the same way on any machine
// because it turns the numbers back into bytes first.
std::string table(const std::string& rows) {
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
         rows;
}
std::string row(const char* iface, const char* destination, const char* mask,
                const char* flags = "0001") {
  return std::string(iface) + "\t" + destination + "\t00000000\t" + flags + "\t0\t0\t0\t" + mask +
         "\t0\t0\t0\n";
}

TEST(RouteTable, DefaultRouteThroughTheTunnel) {
  if (htonl(1) == 1) GTEST_SKIP() << "the rows are written for a little-endian machine";
  struct Case {
    std::string table;
    bool carries;
  } cases[] = {
      {table(row("ppp0", "00000000", "00000000")), true},
      {table(row("eth0", "00000000", "00000000") + row("ppp0", "0000000A", "000000FF")), false},
      {table(row("ppp0", "00000000", "00000080") + row("ppp0", "00000080", "00000080")), true},
      {table(row("ppp0", "00000000", "00000080")), false},
      {table(row("ppp0", "00000080", "00000080") + row("eth0", "00000000", "00000080")), false},
      {table(row("ppp1", "00000000", "00000000")), false},
      {table(row("ppp0", "00000000", "00000000", "0000")), false},  // not up
      {table(""), false},
      {"garbage\nppp0 zz 00000000 0001 0 0 0 00000000\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(carries_default_route(c.table, "ppp0"), c.carries) << c.table;
}

// Every link that carries all IPv4, for a tunnel whose link has no name the
// helper chose.
TEST(RouteTable, LinksCarryingTheDefaultRoute) {
  if (htonl(1) == 1) GTEST_SKIP() << "the rows are written for a little-endian machine";
  using Links = std::vector<std::string>;
  const std::pair<std::string, Links> cases[] = {
      {table(row("eth0", "00000000", "00000000") + row("ppp0", "00000000", "00000080") +
             row("ppp0", "00000080", "00000080")),
       {"eth0", "ppp0"}},
      {table(row("eth0", "00000000", "00000080") + row("ppp0", "00000080", "00000080")), {}},
      {table(row("ppp0", "0000000A", "000000FF") + row("wlan0", "00000000", "00000000", "0000")),
       {}},
      {table(row("ppp0", "00000000", "00000000") + row("ppp0", "00000000", "00000000")), {"ppp0"}},
      {table(""), {}},
  };
  for (const auto& [text, links] : cases)
    EXPECT_EQ(links_carrying_default_route(text), links) << text;
}

}  // namespace
}  // namespace corvex::helper
