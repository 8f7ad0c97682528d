// The five values that start a tunnel. The client fills them once from its
// settings and the ticket; the same struct travels in the helper's connect
// request and fills the tunnel program's configuration file.
#pragma once

#include <string>

namespace corvex::protocol {

struct TunnelCredentials {
  std::string host;          // the gateway's host, as split off its address
  std::string port;          // the gateway's port, kept as text throughout
  std::string username;      // the VPN user name the ticket was issued for
  std::string ticket;        // the one-time ticket, the tunnel's password
  std::string trusted_cert;  // SHA-256 digests of the gateway's certificates, "," between them
};

}  // namespace corvex::protocol
