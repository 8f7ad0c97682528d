// What the tunnel program's own lines say about the tunnel's DNS, read the
// way openfortivpn 1.19 prints them (each after its "INFO:   " prefix):
//
//   Got addresses: [<address>], ns [<server>, <server>]
//   Got addresses: [<address>], ns [<server>, <server>], ns_suffix [<domains>]
//   Interface <name> is UP.
//
// The servers, the suffix and the address are the gateway's, so they count as outside
// input: only address literals and plain domain names are taken, and
// nothing from a line that lacks the format's shape. Both programs read the
// same lines (the helper to hand the DNS to systemd-resolved, the client to
// show it), so the rules live here once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::protocol {

// openfortivpn's prefix of an informational line.
inline constexpr std::string_view kTunnelInfoPrefix = "INFO:   ";

// openfortivpn copies at most this many bytes of the suffix into its line
// (MAX_DOMAIN_LENGTH); a suffix that long may have been cut anywhere.
inline constexpr std::size_t kTunnelSuffixLimit = 256;

// An IPv4 or IPv6 address literal in its plain form (no scope, no port, no
// leading zeros in IPv4), other than an unspecified address (0.0.0.0, ::),
// which openfortivpn prints for a server the gateway did not name.
bool is_name_server_literal(std::string_view text);

// A domain name of letters, digits, hyphens and dots: labels of 1 to 63
// characters, at most 253 in all, no empty label (so no leading, trailing or
// doubled dot).
bool is_plain_domain_name(std::string_view text);

// One "Got addresses" line, taken apart.
struct TunnelAddresses {
  std::string address;               // the tunnel's own address, when it is one literal; else empty
  std::vector<std::string> servers;  // accepted servers, in order; missing ones (0.0.0.0) left out
  // Accepted suffixes, in order (the gateway separates them by ";").
  std::vector<std::string> domains;
  std::vector<std::string> refused;  // servers and suffixes given but not accepted, as printed
  bool suffix_cut = false;           // the suffix reached openfortivpn's limit: none of it is taken
  // The line lacks the format's shape (cut short): nothing is taken.
  bool malformed = false;
};

// Nothing when `line` is not a "Got addresses" line at all; otherwise what
// it holds, with `malformed` set and nothing taken when it starts like one
// but does not follow the format to its end.
std::optional<TunnelAddresses> parse_tunnel_addresses(std::string_view line);

// A name the kernel takes for a link: 1 to 15 bytes (IFNAMSIZ less its NUL)
// of printable ASCII, none of them white space, "/" or ":", and not "." or
// "..".
bool is_link_name(std::string_view text);

// The interface name (is_link_name) of an "Interface <name> is UP." line;
// nothing for any other line. What it names is only text: a gateway's DNS
// suffix can hold a whole line of this shape, naming any link at all.
std::optional<std::string> parse_interface_up(std::string_view line);

// The one line that says the tunnel is up, whole: the programs act on it
// and on no other line that merely contains its words. A gateway's DNS
// suffix can still hold this exact line, so it says only that the tunnel
// may be up; what it touches must be checked with the kernel.
inline constexpr std::string_view kTunnelUpLine = "INFO:   Tunnel is up and running.";
bool is_tunnel_up_line(std::string_view line);

// What an error line of openfortivpn says went wrong before a tunnel was up:
// the gateway could not be reached ("ERROR:  connect: …", "ERROR:
// getaddrinfo: …"), it did not accept the credentials ("ERROR:  Could not
// authenticate to the gateway…", older releases without "the"), or something else ("ERROR:  …");
// nothing for a line that is no error. A line from the gateway's side can look like any of these:
// the answer only words a failure, it decides nothing.
enum class TunnelError { kGatewayUnreachable, kGatewayRefused, kOther };
std::optional<TunnelError> classify_tunnel_error(std::string_view line);

}  // namespace corvex::protocol
