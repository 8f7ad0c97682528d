// IPv6 beside a full tunnel. openfortivpn's tunnel carries IPv4 only, so
// when the gateway takes all of the machine's IPv4 (a default route through
// the tunnel, or its two halves), IPv6 would still leave through the
// uplink: to the company's dual-stack services by their public AAAA records
// and to everything else. While such a tunnel is up the helper holds an
// nftables table of its own, `inet corvex`, whose output chain drops IPv6
// that leaves through any interface but loopback, except what keeps the
// local link working: link-local and link-scope multicast destinations,
// neighbour and router discovery, DHCPv6.
//
// The table is written through libnftables (never the nft program) and each
// change is one transaction: it is in place whole or not at all, and a table
// left by a helper that crashed is replaced or removed in the same step.
#pragma once

#include <nftables/libnftables.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/c_handle.h"
#include "base/result.h"

namespace corvex::helper {

inline constexpr char kIpv6BlockTable[] = "inet corvex";

using NftContext = CHandle<nft_ctx, nft_ctx_free>;

// Puts the table in place (replacing any table of that name); the error is
// libnftables' text.
Status install_ipv6_block();
// Removes the table; done also when there was none.
Status remove_ipv6_block();
// Whether the table is there now.
bool ipv6_block_present();

// The block for one tunnel, steered by the tunnel program's lines as they
// pass to the client.
//
// On the line that says the tunnel is up the tunnel's routes are in place
// (openfortivpn sets them first), so that line is when the kernel's routing
// table is read: the table goes in before the line reaches the client, and
// so before the tray shows the tunnel connected. The tunnel's link is one
// that did not exist when the tunnel began (pppd makes it after the
// program starts; its name is the helper's choice only where the helper
// hands the DNS to resolved), and only the kernel's routes through such a
// link count, never the program's text: an up line the gateway slipped
// into the output earlier finds no such link and changes nothing; the
// genuine one comes later. Routes that change after the up line are not
// followed (openfortivpn sets its routes once).
//
// Threads: observe() runs on the output relay's thread, end() on the
// `connect` connection's; a lock keeps them apart.
class TunnelIpv6Block {
 public:
  // Call before the tunnel program starts: notes the links there are. With
  // `policy_blocks` false it never blocks. `on_change` hears every change of
  // the state (true: blocked), so that the helper's status can tell the
  // client.
  TunnelIpv6Block(bool policy_blocks, std::function<void(bool)> on_change);
  ~TunnelIpv6Block();  // end()
  TunnelIpv6Block(const TunnelIpv6Block&) = delete;
  TunnelIpv6Block& operator=(const TunnelIpv6Block&) = delete;

  void observe(std::string_view line);
  // The tunnel has ended: the table goes, and nothing is blocked any more.
  void end();

 private:
  // A link made since the start carries the default route or its halves.
  bool tunnel_carries_all_ipv4() const;

  std::mutex lock_;
  const bool policy_blocks_;
  const std::set<unsigned> links_before_;  // interface indexes
  const std::function<void(bool)> on_change_;
  bool blocked_ = false;
  bool failure_said_ = false;
  bool ended_ = false;
};

}  // namespace corvex::helper
