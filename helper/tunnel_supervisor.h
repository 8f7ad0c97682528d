// The tunnel: writes openfortivpn's configuration file, starts the program,
// relays its output to the client that asked for it, stops it when that
// client lets go of its connection, and cleans up after it.
//
// Threads per tunnel: the `connect` connection's own thread (standard-output
// relay, waiting, clean-up), a detached watcher that reads the connection to
// notice the client going away, and an error relay for standard error that
// the connection's thread joins before it cleans up.
#pragma once

#include <memory>

#include "helper/tunnel_state.h"
#include "protocol/messages.h"

namespace corvex::helper {

class TunnelSupervisor {
 public:
  // Whether a tunnel process is held (started, its exit not yet observed).
  static bool is_running(TunnelState& state);

  // Sends SIGTERM to the held process, if any; it stays held until the
  // `connect` that started it has seen it exit. A failed signal is ignored.
  static void terminate(TunnelState& state);

  // Carries out a `connect` on `connection` (already checked and read) and
  // writes its replies: one error line, or the program's output lines until
  // it exits. Returns when nothing more is to be done on the connection; the
  // caller still owns and closes it.
  static void run_tunnel(const std::shared_ptr<TunnelState>& state,
                         const protocol::ConnectRequest& request, int connection);
};

}  // namespace corvex::helper
