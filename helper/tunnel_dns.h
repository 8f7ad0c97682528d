// The DNS of one tunnel. openfortivpn on its own writes the gateway's name
// servers into /etc/resolv.conf, which under systemd-resolved goes around
// resolved (or is lost when it rewrites the file) and leaves the servers
// behind when the program is killed. Where resolved serves the machine's
// DNS, the helper tells openfortivpn to leave DNS alone and hands the
// servers and the company's domains to resolved for the tunnel's link
// instead, so that only the company's names go to the company's servers
// (unless the tunnel carries the default route) and nothing else of the
// machine's DNS changes.
//
// It follows the program's own lines ("Got addresses: …", "Interface … is
// UP.") and acts on the one that says "Tunnel is up", when the tunnel's
// routes are in place, before that line reaches the client: by the time the
// tray shows the tunnel connected, the company's names resolve. Each tunnel
// logs one line saying which way its DNS was set.
//
// Threads: observe() runs on the output relay's thread, end() on the
// `connect` connection's; a lock keeps end() from coming between the calls
// of one hand-over, and keeps a hand-over from starting after end().
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/resolved.h"
#include "protocol/tunnel_conf.h"
#include "protocol/tunnel_output.h"

namespace corvex::helper {

class TunnelDns {
 public:
  // At the start of a tunnel: finds out whether resolved serves the DNS
  // (and then holds a bus connection for the tunnel's life).
  TunnelDns();
  ~TunnelDns();  // end()
  TunnelDns(const TunnelDns&) = delete;
  TunnelDns& operator=(const TunnelDns&) = delete;

  // Who sets the DNS, for the configuration file.
  protocol::TunnelDns setter() const;

  // One line of the tunnel program's output.
  void observe(std::string_view line);

  // The tunnel has ended: the link's settings are reverted if the
  // interface still exists (resolved forgets a link that is gone), and
  // nothing more is handed over. Call before the tunnel is given up, so
  // that a revert can never hit a later tunnel's link of the same name.
  void end();

 private:
  void take_addresses(const protocol::TunnelAddresses& addresses);  // with lock_ held
  void hand_over();                                                 // with lock_ held

  std::mutex lock_;
  std::optional<ResolvedClient> resolved_;              // empty: openfortivpn sets the DNS itself
  std::optional<protocol::TunnelAddresses> addresses_;  // the last accepted "Got addresses"
  std::string interface_;                               // from "Interface … is UP."
  int handed_to_ = 0;  // the link index resolved holds settings for
  bool ended_ = false;
};

}  // namespace corvex::helper
