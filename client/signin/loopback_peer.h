// Whose process is at the other end of a loopback TCP connection.
//
// The loopback receiver's port can be read by every local user (from
// /proc/net/tcp, or by trying), so another account could fill its waiting
// places with silent connections and crowd out the browser's. The kernel
// knows which user owns each socket; the receiver asks it at accept and
// closes every connection that is not its own user's before it counts.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace corvex {

// The user id of the TCP socket whose own address is `peer` and whose
// remote address is `local`, found in the text of /proc/net/tcp; nothing
// when no such line is there.
std::optional<uid_t> find_socket_uid(std::string_view proc_net_tcp, const sockaddr_in& peer,
                                     const sockaddr_in& local);

// The same from this machine's /proc/net/tcp. Nothing when the socket is
// gone already or the table cannot be read: a caller closes such a
// connection.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace corvex
