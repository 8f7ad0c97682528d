// Feeds arbitrary lines to the reader of openfortivpn's address and
// interface lines, whose servers and suffixes come from the gateway and go
// on to systemd-resolved: whatever it accepts must be a plain address
// literal or domain name, and a line it finds malformed yields nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/tunnel_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto addresses = parse_tunnel_addresses(line)) {
    if (addresses->servers.size() > 2) __builtin_trap();
    for (const auto& server : addresses->servers) {
      if (!is_name_server_literal(server)) __builtin_trap();
    }
    for (const auto& domain : addresses->domains) {
      if (!is_plain_domain_name(domain)) __builtin_trap();
    }
    const bool nothing =
        addresses->servers.empty() && addresses->domains.empty() && addresses->refused.empty();
    if (addresses->malformed && !nothing) __builtin_trap();
    if (addresses->suffix_cut && !addresses->domains.empty()) __builtin_trap();
  }
  if (const auto name = parse_interface_up(line)) {
    if (name->empty() || name->size() > 15 || name->find('/') != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
