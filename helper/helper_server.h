// corvex-helper's front end: the socket /run/corvex/helper.sock, the accept
// loop, the peer check and the one request of each connection. `connect` is
// handed to TunnelSupervisor; everything else is answered here.
#pragma once

#include <memory>

#include "helper/connection_slots.h"
#include "helper/tunnel_state.h"
#include "protocol/unique_fd.h"

namespace corvex::helper {

class HelperServer {
 public:
  // Creates the run directory and the socket, logs
  // "[corvex-helper] listening on /run/corvex/helper.sock" and serves for
  // ever, one detached thread per connection. Returns only when the socket
  // cannot be set up: then it has written "bind socket: <system error>" to
  // standard error, and the result is the exit status.
  static int run();

  // Serves one accepted connection and closes it: the peer check, the
  // connection cap, reading the request within its bounds, and the reply
  // (for `connect`, the whole life of the tunnel).
  static void serve_connection(UniqueFd connection, std::shared_ptr<TunnelState> state,
                               std::shared_ptr<ConnectionSlots> slots);
};

}  // namespace corvex::helper
