// Which way the tunnel's own TLS connection leaves this machine, and whether
// a change of the network has cut it.
//
// The tunnel program connects to the gateway's IPv4 address over whatever
// interface the kernel routes that address to. When that interface or the
// source address the kernel picks for it changes (Wi-Fi to cable, another
// Wi-Fi network), or the interface gains an address it did not have, the
// connection is dead even if the program has not noticed yet. The tunnel's
// own doings (its ppp interface, the routes it sets through it, a host
// route that pins the gateway to the interface it already used, DNS) leave
// the way to the gateway as it was, so comparing two looks at it tells a
// move of the network from the tunnel settling in.
//
// Both functions block briefly: the resolution on the resolver, the route
// query on one rtnetlink request that the kernel answers at once. Any thread.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/common/cancel_token.h"

namespace corvex {

struct GatewayRoute {
  int interface = 0;                   // index of the outgoing interface; 0: no route at all
  std::string source;                  // the source address the kernel picks, dotted; may be empty
  std::vector<std::string> addresses;  // the interface's IPv4 addresses, dotted, sorted

  bool operator==(const GatewayRoute&) const = default;

  // The route to `gateway` as the kernel answers it now, with the addresses
  // of its interface. An unreachable gateway gives a route with interface
  // 0; an error only when the kernel could not be asked.
  static Result<GatewayRoute> query(in_addr gateway);

  // Whether a tunnel whose connection left by `before` cannot have survived
  // the network becoming `after`: no route any more, another interface,
  // another source address, or an address new on the interface. Without a
  // route in `before` there is nothing to judge and the answer is no.
  static bool moved(const GatewayRoute& before, const GatewayRoute& after);
};

// Whether the kernel has a way out to the network, whatever a network
// monitor believes: a route to `identity` (the identity server's address
// from its last lookup), or with none known yet any IPv4 default route in
// the main table (also when the server is on this machine's loopback,
// which says nothing about the network). A route through the tunnel's own interface (ppp…) does
// not count: it goes when the tunnel does. No answer from the kernel counts
// as no route.
bool kernel_has_route(std::optional<in_addr> identity);

// The IPv4 address that the tunnel program (which speaks IPv4 only to the
// gateway) will connect to for `host`: the literal itself, or the first
// address the resolver gives. Nothing when it cannot be resolved.
// Blocks on the resolver, which may take long against a slow name server;
// with `stop`, a cancellation ends the wait at once (the lookup itself then
// finishes unseen on a thread of its own) and gives nothing.
std::optional<in_addr> resolve_gateway(const std::string& host, const CancelToken* stop = nullptr);

}  // namespace corvex
