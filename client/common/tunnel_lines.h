// What the tunnel program's own output says about the tunnel it built: the
// address it was given with the DNS servers and search domains, and the
// network interface that carries it. openfortivpn prints them after its
// "INFO:   " prefix:
//   Got addresses: [10.0.0.2], ns [10.0.0.53, 10.0.0.54], ns_suffix [corp.example]
//   Interface ppp0 is UP.
// (the ", ns_suffix […]" part only when the gateway names search domains).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

struct TunnelAddresses {
  std::string address;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  bool operator==(const TunnelAddresses&) const = default;
};

// The addresses of a "Got addresses: …" line, nullopt for any other line or
// one that does not have the shape above. Lists may be empty; an empty
// address is no address.
std::optional<TunnelAddresses> parse_tunnel_addresses(std::string_view line);

// The interface of an "Interface <name> is UP." line.
std::optional<std::string> parse_tunnel_interface(std::string_view line);

}  // namespace corvex
