// The tunnel: writes openfortivpn's configuration file, starts the program,
// relays its output to the client that asked for it, stops it when that
// client lets go of its connection, and cleans up after it.
//
// Threads per tunnel: the `connect` connection's own thread (waiting for
// the program's exit, killing it and its children when a stop takes too
// long, clean-up), a detached watcher that reads the
// connection to notice the client going away, and the output relay for both
// of the program's streams, which the connection's thread stops and joins,
// within a bound, once the program has exited. The relay's thread also
// shows each line to the tunnel's DNS (helper/tunnel_dns.h), which hands the
// gateway's name servers to systemd-resolved where it serves the DNS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "helper/tunnel_state.h"
#include "protocol/messages.h"

namespace corvex::helper {

// How long the relay may go on after the program's exit, for lines still
// in its pipes; a descendant that keeps a pipe open gets no longer.
inline constexpr std::chrono::seconds kRelayAfterExit{2};

// How long the program has after SIGTERM before it is killed (SIGKILL):
// openfortivpn logs out at the gateway first, which a gateway that never
// answers would drag out for ever, holding the tunnel against every
// disconnect and every later connect.
inline constexpr std::chrono::seconds kStopGrace{5};

// How long the program's own children (pppd) have to end by themselves
// after it, before they are killed too.
inline constexpr std::chrono::seconds kChildGrace{2};

class TunnelSupervisor {
 public:
  // Whether a tunnel process is held (started, its exit not yet observed).
  static bool is_running(TunnelState& state);
  // The answer to `status`: whether a tunnel is held and, for one that
  // carries all IPv4, whether IPv6 beside it is blocked.
  static std::string_view status_reply(TunnelState& state);

  // Sends SIGTERM to the held process, if any, when `by` may stop it (root
  // or the user who started it); it stays held until the `connect` that
  // started it has seen it and its children end, killing them once their
  // time is up (kStopGrace, kChildGrace). Returns false, and signals
  // nothing, when another user asks. A failed signal is ignored.
  static bool terminate(TunnelState& state, uid_t by);

  // Carries out a `connect` from user `owner` on `connection` (already
  // checked and read) and writes its replies: one error line, or the
  // program's output lines until it exits. Returns when nothing more is to
  // be done on the connection; the caller still owns and closes it.
  static void run_tunnel(const std::shared_ptr<TunnelState>& state,
                         const protocol::ConnectRequest& request, uid_t owner, int connection);
};

}  // namespace corvex::helper
