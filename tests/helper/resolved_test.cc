// How the helper tells that systemd-resolved serves the machine's DNS, and
// whether the tunnel carries the default route: pure functions over the
// files' text, as tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "helper/resolved.h"
#include "helper/tunnel_routes.h"

namespace corvex::helper {
namespace {

TEST(Resolved, ResolvConfNamingOnlyTheStub) {
  for (const char* text : {"nameserver 127.0.0.53\n", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
                           "nameserver\t127.0.0.53 ; resolved\n", "nameserver 127.0.0.53\nnameserver 127.0.0.53"}) {
    EXPECT_TRUE(resolv_conf_names_only_stub(text)) << text;
  }
  for (const char* text : {"", "nameserver 10.255.255.53\n", "nameserver 127.0.0.53\nnameserver 192.0.2.53\n",
                           "# nameserver 127.0.0.53\nnameserver 192.0.2.53\n", "#nameserver 127.0.0.53\n",
                           "nameserver 127.0.0.54\n", "nameservers 127.0.0.53\n", "search 127.0.0.53\n"}) {
    EXPECT_FALSE(resolv_conf_names_only_stub(text)) << text;
  }
}

TEST(Resolved, NsswitchHostsLine) {
  for (const char* text : {"hosts: files resolve dns\n", "passwd: files\nhosts:\tmymachines resolve [!UNAVAIL=return] files\n",
                           "hosts: files resolve[!UNAVAIL=return] dns\n"}) {
    EXPECT_TRUE(nsswitch_hosts_use_resolve(text)) << text;
  }
  for (const char* text : {"", "hosts: files dns\n", "#hosts: files resolve\nhosts: files dns\n",
                           "hosts: files dns # resolve\n", "networks: resolve\n", "hosts: files resolver\n",
                           "myhosts: resolve\n"}) {
    EXPECT_FALSE(nsswitch_hosts_use_resolve(text)) << text;
  }
}

// /proc/net/route as the kernel writes it on a little-endian machine is
// what these rows hold; the helper reads it the same way on any machine
// because it turns the numbers back into bytes first.
std::string table(const std::string& rows) {
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + rows;
}
std::string row(const char* iface, const char* destination, const char* mask, const char* flags = "0001") {
  return std::string(iface) + "\t" + destination + "\t00000000\t" + flags + "\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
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
  for (const auto& c : cases) EXPECT_EQ(carries_default_route(c.table, "ppp0"), c.carries) << c.table;
}

}  // namespace
}  // namespace corvex::helper
