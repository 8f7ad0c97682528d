/*
 * Turns tunnel credentials into the text of openfortivpn's configuration file and writes it to a
 * descriptor. Values are checked before any text is built, and the text is complete before the
 * first byte is written, so a refused value leaves the descriptor untouched.
 */
#include "protocol/tunnel_conf.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "base/io.h"
#include "protocol/tunnel_output.h"

namespace corvex::protocol {
namespace {

bool is_control(char c) {
  // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would compare below 0x20;
  // the cast keeps such user names allowed.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool is_sha256_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string_view> split_digests(std::string_view trusted_cert) {
  std::vector<std::string_view> digests;
  if (trusted_cert.empty()) return digests;
  // Empty pieces are kept: "a," yields "a" and "", and refused_key then refuses the list because
  // "" is not a digest.
  for (;;) {
    const auto end = trusted_cert.find(kDigestSeparator);
    digests.push_back(trusted_cert.substr(0, end));
    if (end == std::string_view::npos) return digests;
    trusted_cert.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> refused_key(const TunnelCredentials& conf) {
  // The order here decides which key is reported when several values are bad. The keys are string
  // literals, so the returned view stays valid after the call.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"host", &conf.host},
      {"port", &conf.port},
      {"username", &conf.username},
      {"password", &conf.ticket},
      {"trusted-cert", &conf.trusted_cert},
  };
  for (const auto& [key, value] : values) {
    if (std::any_of(value->begin(), value->end(), is_control)) return key;
  }
  const auto digests = split_digests(conf.trusted_cert);
  // An empty trusted_cert gives an empty list, for which all_of is true, so it is accepted.
  if (!std::all_of(digests.begin(), digests.end(), is_sha256_digest)) return "trusted-cert";
  return std::nullopt;
}

std::optional<std::string> format_tunnel_conf(const TunnelCredentials& conf, TunnelDns dns,
                                              std::string_view link) {
  if (refused_key(conf)) return std::nullopt;
  // The link name goes into the file unquoted like the other values, but refused_key does not see
  // it, so it is checked here.
  if (dns == TunnelDns::kByHelper && !is_link_name(link)) return std::nullopt;
  std::string text = "host = " + conf.host + "\nport = " + conf.port +
                     "\nusername = " + conf.username + "\npassword = " + conf.ticket + "\n";
  // No digest at all still gets its (empty) line, as the file always had.
  const auto digests = split_digests(conf.trusted_cert);
  if (digests.empty()) text += "trusted-cert = \n";
  for (const auto digest : digests) text.append("trusted-cert = ").append(digest).append("\n");
  if (dns == TunnelDns::kByHelper)
    text.append("set-dns = 0\npppd-use-peerdns = 0\npppd-ifname = ").append(link).append("\n");
  return text;
}

int write_tunnel_conf(int fd, const TunnelCredentials& conf, TunnelDns dns, std::string_view link) {
  auto text = format_tunnel_conf(conf, dns, link);
  if (!text) return EINVAL;
  return write_all(fd, *text);
}

}  // namespace corvex::protocol
