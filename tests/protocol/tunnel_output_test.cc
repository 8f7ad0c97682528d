/*
 * Checks how single log lines of openfortivpn are turned into DNS settings and tunnel state. The
 * rules for one server literal and one domain name are tested first, then whole address lines,
 * where the same kinds of bad entry end up in a refused list instead of among the results. An
 * address line has two levels of failure: a different kind of line yields no value at all, while
 * one with a broken shape yields a value marked malformed with nothing taken from it. The
 * interface and tunnel-up tests demand the complete line, since part of the text can come from the
 * gateway.
 */
#include "protocol/tunnel_output.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvex::protocol {
namespace {

using Strings = std::vector<std::string>;

TEST(TunnelOutput, NameServerLiterals) {
  // IPv6 is accepted in compressed form and with an embedded IPv4 address.
  for (const char* good : {"10.9.9.1", "255.255.255.255", "1.0.0.0", "fd00::53", "2001:db8::1",
                           "::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_name_server_literal(good)) << good;
  }
  for (const char* bad : {"", "0.0.0.0", "::", "10.9.9", "10.9.9.1.2", "010.9.9.1", "10.9.9.256",
                          " 10.9.9.1", "10.9.9.1 ", "fe80::1%eth0", "10.9.9.1:53", "[::1]",
                          "dns.example", "1.2.3.4;rm", "0x0a.1.1.1"}) {
    EXPECT_FALSE(is_name_server_literal(bad)) << bad;
  }
}

TEST(TunnelOutput, PlainDomainNames) {
  // 63 characters is the DNS limit for one label, so this is the longest label that must pass.
  const std::string label63(63, 'a');
  for (const std::string& good : Strings{"corp.example", "a", "x-1.corp.example", "CORP.Example",
                                         "123.example", label63 + ".example"}) {
    EXPECT_TRUE(is_plain_domain_name(good)) << good;
  }
  std::string too_long;
  // Four rounds of 63 letters and a dot give 256 characters, and the last two make 258, above the
  // 253 that DNS allows for a written name. The row therefore fails on total length alone.
  for (int i = 0; i < 4; ++i) too_long += label63 + ".";
  too_long += "ab";  // 258 characters, every label within its limit
  // Adding one letter to label63 gives a label of 64, one too many. A trailing dot is refused even
  // though DNS permits it, and so are non-ASCII letters that look like Latin ones.
  // systemd-resolved reads "~." as the route for all lookups, so it must not pass as a name.
  for (const std::string& bad :
       Strings{"", ".", "corp.example.", ".corp.example", "corp..example", "corp_example",
               "corp example", "corp.example\n", "*.example", "коrp.example", "a/b",
               label63 + "a.example", too_long, "~.", "corp.example;x"}) {
    EXPECT_FALSE(is_plain_domain_name(bad)) << ::testing::PrintToString(bad);
  }
}

struct AddressCase {
  std::string line;
  // Expected lists in the order of the line; refused holds the text of the entries that failed
  // their check.
  Strings servers, domains, refused;
  // suffix_cut drops the suffixes but keeps the servers, whereas malformed goes with empty lists
  // throughout.
  bool suffix_cut = false, malformed = false;
};

TEST(TunnelOutput, AddressLines) {
  // Exactly at the limit already counts as cut, because a complete suffix of that length cannot be
  // told from a shortened one.
  const std::string long_suffix = std::string(kTunnelSuffixLimit, 'a');
  const AddressCase cases[] = {
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example]",
       {"10.9.9.1", "10.9.9.2"},
       {"corp.example"},
       {}},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2]",
       {"10.9.9.1", "10.9.9.2"},
       {},
       {}},
      // 0.0.0.0 stands for a server the gateway did not name.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 0.0.0.0]", {"10.9.9.1"}, {}, {}},
      {"INFO:   Got addresses: [10.9.9.5], ns [0.0.0.0, 0.0.0.0], ns_suffix [corp.example]",
       {},
       {"corp.example"},
       {}},
      // Several suffixes, separated by ";"; each is checked on its own.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example;lab.corp.example]",
       {"10.9.9.1", "10.9.9.2"},
       {"corp.example", "lab.corp.example"},
       {}},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.example; ev!l;;x.example;]",
       {"10.9.9.1", "10.9.9.2"},
       {"corp.example", "x.example"},
       {"ev!l"}},
      // A hostile suffix never becomes a domain, whatever it tries.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [~.]",
       {"10.9.9.1", "10.9.9.2"},
       {},
       {"~."}},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [a.example] x [b.example]",
       {"10.9.9.1", "10.9.9.2"},
       {},
       {"a.example] x [b.example"}},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix []",
       {"10.9.9.1", "10.9.9.2"},
       {},
       {}},
      // A hostile server is refused; the other one still counts.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 010.9.9.2]",
       {"10.9.9.1"},
       {},
       {"010.9.9.2"}},
      {"INFO:   Got addresses: [10.9.9.5], ns [fd00::53, 10.9.9.2]",
       {"fd00::53", "10.9.9.2"},
       {},
       {}},
      // A suffix at openfortivpn's limit may have been cut: none of it counts.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [" + long_suffix +
           "]",
       {"10.9.9.1", "10.9.9.2"},
       {},
       {},
       true},
      // Lines without the format's shape: nothing is taken from them.
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2], ns_suffix [corp.exa",
       {},
       {},
       {},
       false,
       true},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1]", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5]", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2 x]", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2]]", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5], ns [, 10.9.9.2]", {}, {}, {}, false, true},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1, 10.9.9.2] and more",
       {},
       {},
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_tunnel_addresses(c.line);
    // Malformed lines still return a value, so this holds for every row. It must stop the test, as
    // reading through an empty optional is undefined.
    ASSERT_TRUE(parsed.has_value()) << c.line;
    EXPECT_EQ(parsed->servers, c.servers) << c.line;
    EXPECT_EQ(parsed->domains, c.domains) << c.line;
    EXPECT_EQ(parsed->refused, c.refused) << c.line;
    EXPECT_EQ(parsed->suffix_cut, c.suffix_cut) << c.line;
    EXPECT_EQ(parsed->malformed, c.malformed) << c.line;
  }
}

// The tunnel's own address is only shown, never used: one plain address
// literal is kept, anything else leaves it empty without costing the DNS.
TEST(TunnelOutput, AddressLinesNameTheTunnelsAddressWhenItIsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"INFO:   Got addresses: [10.212.134.200], ns [10.212.134.1, 10.212.134.2]",
       "10.212.134.200"},
      {"INFO:   Got addresses: [fd00::7], ns [10.9.9.1, 0.0.0.0], ns_suffix [corp.example]",
       "fd00::7"},
      {"INFO:   Got addresses: [], ns [10.9.9.1, 10.9.9.2]", ""},
      {"INFO:   Got addresses: [10.0.0.7, 10.0.0.8], ns [10.9.9.1, 10.9.9.2]", ""},
      {"INFO:   Got addresses: [0.0.0.0], ns [10.9.9.1, 10.9.9.2]", ""},
      {"INFO:   Got addresses: [<b>x</b>], ns [10.9.9.1, 10.9.9.2]", ""},
      {"INFO:   Got addresses: [10.9.9.5], ns [10.9.9.1]", ""},  // malformed: nothing taken
  };
  for (const auto& [line, address] : cases) {
    const auto parsed = parse_tunnel_addresses(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->address, address) << line;
  }
  EXPECT_EQ(parse_tunnel_addresses("INFO:   Got addresses: [], ns [10.9.9.1, 10.9.9.2]")->servers,
            (Strings{"10.9.9.1", "10.9.9.2"}));
}

TEST(TunnelOutput, OtherLinesAreNoAddressLines) {
  // The prefix must match to the character, level and spacing included: the last row lacks just
  // the space before the bracket.
  for (const char* line :
       {"", "INFO:   Tunnel is up and running.", "Got addresses: [1.2.3.4], ns [1.1.1.1, 0.0.0.0]",
        "DEBUG:  Got addresses: [1.2.3.4], ns [1.1.1.1, 0.0.0.0]",
        "INFO:   Got addresses:[1.2.3.4], ns [1.1.1.1, 0.0.0.0]"}) {
    // No value means "not an address line", which callers can tell apart from a malformed one.
    EXPECT_FALSE(parse_tunnel_addresses(line).has_value()) << line;
  }
}

TEST(TunnelOutput, InterfaceUpLines) {
  EXPECT_EQ(parse_interface_up("INFO:   Interface ppp0 is UP."), "ppp0");
  // A dot may be part of the name, so the name ends at " is UP." and not at the first dot.
  EXPECT_EQ(parse_interface_up("INFO:   Interface ppp-corvex.15 is UP."), "ppp-corvex.15");
  EXPECT_EQ(parse_interface_up("INFO:   Interface ppp12 is UP."), "ppp12");
  // Names follow the kernel's rules: not empty, not "..", no space, slash or colon, and at most 15
  // characters, since IFNAMSIZ is 16 with the terminating null. "a234567890123456" has 16 and
  // fails by one.
  for (const char* line :
       {"INFO:   Interface  is UP.", "INFO:   Interface ppp0 is UP", "Interface ppp0 is UP.",
        "INFO:   Interface ppp 0 is UP.", "INFO:   Interface ../x is UP.",
        "INFO:   Interface a234567890123456 is UP.", "INFO:   Interface ppp0 is DOWN.",
        "INFO:   Interface ppp0:1 is UP.", "INFO:   Interface .. is UP.",
        "INFO:   Tunnel is up and running."}) {
    EXPECT_FALSE(parse_interface_up(line).has_value()) << line;
  }
}

// Only openfortivpn's whole line says the tunnel is up; a line that merely
// holds the words (a gateway's text, another level, a cut or longer line)
// does not.
TEST(TunnelOutput, TunnelUpIsOneExactLine) {
  EXPECT_TRUE(is_tunnel_up_line("INFO:   Tunnel is up and running."));
  // The caller has to strip the whole line ending first, because a leftover carriage return is
  // enough to fail.
  for (const char* line :
       {"INFO:   Tunnel is up", "Tunnel is up and running.", "WARN:   Tunnel is up and running.",
        "INFO:   Tunnel is up and running", "INFO:   Tunnel is up and running.\r",
        "INFO:   Tunnel is up and running. ", " INFO:   Tunnel is up and running.",
        "INFO:   Got addresses: [1.2.3.4], ns [1.1.1.1, 0.0.0.0], ns_suffix [Tunnel is up]", ""}) {
    EXPECT_FALSE(is_tunnel_up_line(line)) << line;
  }
}

}  // namespace
}  // namespace corvex::protocol
