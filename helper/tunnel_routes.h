// Whether the tunnel carries the machine's default route, as the kernel's
// IPv4 routing table says (/proc/net/route: the main table, one route a
// line, addresses as the hexadecimal of their bytes in network order).
// openfortivpn sets its routes before it says "Tunnel is up", either a
// default route through its interface or, with half-internet-routes, the
// two halves 0.0.0.0/1 and 128.0.0.0/1 that win over the default route.
#pragma once

#include <string_view>

namespace corvex::helper {

inline constexpr char kRouteTablePath[] = "/proc/net/route";

// From the table's text: a default route (0.0.0.0/0) through `interface`,
// or both halves through it; only routes that are up count.
bool carries_default_route(std::string_view route_table, std::string_view interface);

// The same, from the running kernel; false when the table cannot be read.
bool tunnel_carries_default_route(std::string_view interface);

}  // namespace corvex::helper
