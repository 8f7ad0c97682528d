// Whose process is at the other end of a loopback TCP connection.
//
// The loopback receiver's port can be read by every local user (from
// /proc/net/tcp, or by trying), so another account could fill its waiting
// places with silent connections and crowd out the browser's. The kernel
// knows which user owns each socket; the receiver asks it for each accepted
// connection and closes every one that is not its own user's before it
// counts.
//
// One sock_diag request looks up exactly one socket, by its four addresses,
// so the answer costs the same however many sockets the machine holds: a
// reader of the whole socket table per connection was itself the bottleneck
// an account with tens of thousands of connections could exploit.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvex {

class LoopbackPeerLookup {
 public:
  // A netlink socket for the questions of one wait; the error is the
  // operating system's text.
  static Result<LoopbackPeerLookup> open();

  // The user id of the connecting side of a connection that a listener on
  // `local` accepted from `peer`: the socket whose own address is `peer` and
  // whose remote address is `local`. Never the accepted side's (the tuple
  // the other way round finds the listener's own socket, which is this
  // user's). Nothing when no process holds such a socket (it is gone, or
  // only the kernel's closing of it remains) or the kernel does not answer:
  // a caller closes such a connection.
  std::optional<uid_t> owner(const sockaddr_in& peer, const sockaddr_in& local);

 private:
  explicit LoopbackPeerLookup(UniqueFd socket) : socket_(std::move(socket)) {}

  UniqueFd socket_;
  unsigned sequence_ = 0;
};

}  // namespace corvex
