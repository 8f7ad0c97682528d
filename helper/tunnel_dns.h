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
// The link is the tunnel's own, and the kernel says which one it is, never
// the program's text: the gateway's DNS suffix reaches the output as it is,
// so a gateway could add whole lines ("Interface eth0 is UP.", "Tunnel is
// up and running.") and steer the servers to the machine's uplink. The
// helper names the link itself (pppd-ifname in the configuration file,
// tunnel_link_name), takes only a link of that name that did not exist
// before the program started, and makes no call to resolved and reads no
// route for any other link. Of the program's lines only the first "Got
// addresses" counts, and the hand-over comes on the exact line that the
// tunnel is up (protocol::is_tunnel_up_line), when the tunnel's routes are
// in place, before that line reaches the client: by the time the tray shows
// the tunnel connected, the company's names resolve. An injected copy of
// that line, before pppd has made the link, finds no link and changes
// nothing; the genuine one later hands over. Each tunnel logs one line
// saying which way its DNS was set.
//
// Threads: observe() runs on the output relay's thread, end() on the
// `connect` connection's; a lock keeps end() from coming between the calls
// of one hand-over, and keeps a hand-over from starting after end().
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/resolved.h"
#include "protocol/tunnel_conf.h"
#include "protocol/tunnel_output.h"

namespace corvex::helper {

// The name of the link of the helper's tunnel number `serial`:
// "ppp-corvex" and the number's last five digits, within the kernel's 15
// bytes. It begins with "ppp", as pppd's own names do, so that whatever
// takes a "ppp" link for a tunnel's still does.
std::string tunnel_link_name(std::uint64_t serial);

class TunnelDns {
 public:
  // At the start of a tunnel, before its program starts: finds out whether
  // resolved serves the DNS (and then holds a bus connection for the
  // tunnel's life), and whether a link named `link` exists already. The
  // tunnel's own link can only come after the program has started, so one
  // that is there now is another's (left over, or made by someone else),
  // and the DNS is not handed to it.
  explicit TunnelDns(std::string link);
  ~TunnelDns();  // end()
  TunnelDns(const TunnelDns&) = delete;
  TunnelDns& operator=(const TunnelDns&) = delete;

  // Who sets the DNS, and the link's name, for the configuration file.
  protocol::TunnelDns setter() const;
  const std::string& link() const { return link_; }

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
  const std::string link_;
  const bool link_was_there_;                           // before the program started
  std::optional<ResolvedClient> resolved_;              // empty: openfortivpn sets the DNS itself
  bool addresses_seen_ = false;                         // the first "Got addresses" has come
  std::optional<protocol::TunnelAddresses> addresses_;  // what it held, if it was well formed
  bool settled_ = false;  // handed over, or found that it never will be
  int handed_to_ = 0;     // the link index resolved holds settings for
  bool ended_ = false;
};

}  // namespace corvex::helper
