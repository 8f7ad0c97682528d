// Whether the tunnel carries the machine's default route, as the kernel's
// IPv4 routing table says (/proc/net/route: the main table, one route a
// line, addresses as the hexadecimal of their bytes in network order).
// openfortivpn sets its routes before it says "Tunnel is up", either a
// default route through its interface or, with half-internet-routes, the
// two halves 0.0.0.0/1 and 128.0.0.0/1 that win over the default route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvex::helper {

inline constexpr char kRouteTablePath[] = "/proc/net/route";

// From the table's text: a default route (0.0.0.0/0) through `interface`,
// or both halves through it; only routes that are up count.
bool carries_default_route(std::string_view route_table, std::string_view interface);

// The same, from the running kernel; false when the table cannot be read.
bool tunnel_carries_default_route(std::string_view interface);

// Every interface that carries the default route by the same rule, in the
// table's order, each once; from the running kernel, empty when the table
// cannot be read.
std::vector<std::string> links_carrying_default_route(std::string_view route_table);
std::vector<std::string> links_carrying_default_route();

}  // namespace corvex::helper
