// corvex-helper's front end: the socket /run/corvex/helper.sock, the accept
// loop, the peer check and the one request of each connection. `connect` is
// handed to TunnelSupervisor; everything else is answered here.
#pragma once

#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "helper/connection_slots.h"
#include "helper/peer_check.h"
#include "helper/tunnel_state.h"

namespace corvex::helper {

// What every connection's thread shares, alive as long as the process.
struct ServerShared {
  // A constructor of its own, not aggregate initialisation through
  // make_shared, which clang 14 (the fuzz build's compiler) lacks.
  explicit ServerShared(PeerPolicy peer_policy) : policy(std::move(peer_policy)) {}

  const PeerPolicy policy;
  TunnelState tunnel;
  ConnectionSlots slots;
};

class HelperServer {
 public:
  // Sets the umask, makes sure of the run directory, creates the socket,
  // reads the peer policy, logs
  // "[corvex-helper] listening on /run/corvex/helper.sock" and serves for
  // ever, one detached thread per connection. Returns only when it cannot
  // start: then it has written "run directory: <what is wrong>" or
  // "bind socket: <system error>" to standard error, and the result is the
  // exit status.
  static int run();

  // Serves one accepted connection and closes it: the peer check, the
  // connection caps, reading the request within its bounds, and the reply
  // (for `connect`, the whole life of the tunnel).
  static void serve_connection(UniqueFd connection, std::shared_ptr<ServerShared> shared);
};

}  // namespace corvex::helper
