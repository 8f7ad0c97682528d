// The configuration file that openfortivpn reads:
//
//   host = …\nport = …\nusername = …\npassword = …\ntrusted-cert = …\n
//
// with one trusted-cert line per pinned digest: while a gateway's
// certificate is renewed, the old one's and the new one's (openfortivpn
// accepts the setting more than once).
//
// and the environment it runs in. Values go in unquoted, so a value holding
// a line break could add keys of its own; such values, and every other
// control character, are refused and nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tunnel_credentials.h"

namespace corvex::protocol {

// The tunnel program's name, as it is looked up on the search path and as it
// stands first on its command line.
inline constexpr char kTunnelProgram[] = "openfortivpn";

// One SHA-256 digest in the form openfortivpn's trusted-cert takes and
// prints: 64 lowercase hexadecimal digits.
bool is_sha256_digest(std::string_view text);

// The digests of a trusted_cert value, in their order, split at
// kDigestSeparator; the empty text holds none.
inline constexpr char kDigestSeparator = ',';
std::vector<std::string_view> split_digests(std::string_view trusted_cert);

// The key ("host", "port", "username", "password" for the ticket, or
// "trusted-cert") of the first value that holds a control character (U+0000 to U+001F, or U+007F),
// or nothing when every value may be written. A trusted_cert that is not
// empty must also be a list of SHA-256 digests: a pin of another shape
// could never match, and a comma-separated list must not reach the file
// as one value. Line breaks would add keys;
// openfortivpn reads the file with C string functions and trims white
// space, so a NUL would cut a value short and a tab at either end would
// vanish; none of them belongs in a host, a port, a user name, a ticket or a
// digest.
std::optional<std::string_view> refused_key(const TunnelCredentials& conf);

// Who sets the tunnel's DNS. By default openfortivpn does, writing its
// servers into /etc/resolv.conf itself. Where systemd-resolved serves the
// machine's DNS the helper hands them to resolved for the tunnel's link
// instead, and the file then tells openfortivpn (1.19 reads all three keys)
// to leave resolv.conf alone, pppd not to ask for servers of its own, and
// pppd to give the link the name the helper chose for it, so that the
// helper finds the link by a name of its own and never by one the
// gateway's text could name:
//   set-dns = 0\npppd-use-peerdns = 0\npppd-ifname = <link>\n
// after the trusted-cert lines. Only then does anything of this system
// touch the link, so only then is it named; otherwise (also in the direct
// tunnel, which never hands the DNS over) the file holds only the lines
// above and pppd keeps its own name.
enum class TunnelDns { kByTunnelProgram, kByHelper };

// The file's text, or nothing when a value is refused (see refused_key), or
// when the helper sets the DNS and `link` is not a link name (is_link_name,
// protocol/tunnel_output.h).
std::optional<std::string> format_tunnel_conf(const TunnelCredentials& conf,
                                              TunnelDns dns = TunnelDns::kByTunnelProgram,
                                              std::string_view link = {});

// Formats and writes the file's text to `fd` (already opened by the caller
// with the mode and flags its place requires). Returns 0, EINVAL for a refused
// value (nothing is written), or the errno of the failed write.
int write_tunnel_conf(int fd, const TunnelCredentials& conf,
                      TunnelDns dns = TunnelDns::kByTunnelProgram, std::string_view link = {});

// Environment entries for openfortivpn that leave it no certificate
// authority to trust, so that a gateway certificate is accepted only when
// its digest is the file's trusted-cert. openfortivpn validates the gateway
// against the system's authorities first and reads trusted-cert only when
// that fails, and its ca-file setting adds to those authorities rather than
// replacing them; OpenSSL takes its default authorities from these two
// variables. /dev/null is no certificate bundle and no directory, and no
// user can create anything at or below it.
inline constexpr std::string_view kPinOnlyEnvironment[] = {"SSL_CERT_FILE=/dev/null",
                                                           "SSL_CERT_DIR=/dev/null"};

}  // namespace corvex::protocol
