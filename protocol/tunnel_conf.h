// The five-line configuration file that openfortivpn reads:
//
//   host = …\nport = …\nusername = …\npassword = …\ntrusted-cert = …\n
//
// Values go in unquoted, so a value holding a line break could add keys of
// its own; such values are refused and nothing is written.
#pragma once

#include <optional>
#include <string>

namespace corvex::protocol {

struct TunnelConf {
  std::string host;
  std::string port;
  std::string username;
  std::string password;  // the one-time ticket
  std::string trusted_cert;
};

// The file's text, or nothing when a value holds a line feed or carriage return.
std::optional<std::string> format_tunnel_conf(const TunnelConf& conf);

// Formats and writes the file's text to `fd` (already opened by the caller
// with the mode and flags its place requires). Returns 0, EINVAL for a refused
// value (nothing is written), or the errno of the failed write.
int write_tunnel_conf(int fd, const TunnelConf& conf);

}  // namespace corvex::protocol
