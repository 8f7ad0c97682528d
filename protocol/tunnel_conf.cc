#include "protocol/tunnel_conf.h"

#include <errno.h>

#include "protocol/io.h"

namespace corvex::protocol {

std::optional<std::string> format_tunnel_conf(const TunnelConf& conf) {
  const std::string* values[] = {&conf.host, &conf.port, &conf.username, &conf.password,
                                 &conf.trusted_cert};
  for (const auto* v : values) {
    if (v->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  }
  return "host = " + conf.host + "\nport = " + conf.port + "\nusername = " + conf.username +
         "\npassword = " + conf.password + "\ntrusted-cert = " + conf.trusted_cert + "\n";
}

int write_tunnel_conf(int fd, const TunnelConf& conf) {
  auto text = format_tunnel_conf(conf);
  if (!text) return EINVAL;
  return write_all(fd, *text);
}

}  // namespace corvex::protocol
