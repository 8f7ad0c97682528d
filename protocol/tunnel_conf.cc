#include "protocol/tunnel_conf.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "protocol/io.h"

namespace corvex::protocol {
namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::optional<std::string_view> refused_key(const TunnelCredentials& conf) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"host", &conf.host},         {"port", &conf.port},
      {"username", &conf.username}, {"password", &conf.ticket},
      {"trusted-cert", &conf.trusted_cert},
  };
  for (const auto& [key, value] : values) {
    if (std::any_of(value->begin(), value->end(), is_control)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> format_tunnel_conf(const TunnelCredentials& conf, TunnelDns dns) {
  if (refused_key(conf)) return std::nullopt;
  std::string text = "host = " + conf.host + "\nport = " + conf.port + "\nusername = " + conf.username +
                     "\npassword = " + conf.ticket + "\ntrusted-cert = " + conf.trusted_cert + "\n";
  if (dns == TunnelDns::kByHelper) text += "set-dns = 0\npppd-use-peerdns = 0\n";
  return text;
}

int write_tunnel_conf(int fd, const TunnelCredentials& conf, TunnelDns dns) {
  auto text = format_tunnel_conf(conf, dns);
  if (!text) return EINVAL;
  return write_all(fd, *text);
}

}  // namespace corvex::protocol
