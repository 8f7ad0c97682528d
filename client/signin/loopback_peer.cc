#include "client/signin/loopback_peer.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/io.h"
#include "base/netlink.h"

namespace corvex {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Whether an answer describes the very socket that was asked for. The
// kernel's exact lookup falls back to a listener on the peer's port when no
// connection matches; such an answer, or one for any other socket, is no
// owner.
bool is_asked_socket(const inet_diag_msg& found, const sockaddr_in& peer,
                     const sockaddr_in& local) {
  return found.idiag_family == AF_INET && found.id.idiag_sport == peer.sin_port &&
         found.id.idiag_dport == local.sin_port && found.id.idiag_src[0] == peer.sin_addr.s_addr &&
         found.id.idiag_dst[0] == local.sin_addr.s_addr && found.idiag_state != TCP_LISTEN;
}

}  // namespace

Result<LoopbackPeerLookup> LoopbackPeerLookup::open() {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return Error{os_error_text(errno)};
  return LoopbackPeerLookup(std::move(socket));
}

std::optional<uid_t> LoopbackPeerLookup::owner(const sockaddr_in& peer, const sockaddr_in& local) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket of these addresses.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The source is the socket's own end, the destination its remote end.
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(socket_.get(), &request, sizeof request, 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::nullopt;

  // The kernel answers within the send, so the answer is already queued:
  // nothing to wait for, and a socket that has none gives no owner.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    std::optional<uid_t> owner;
    const bool unanswered = for_each_netlink_message(
        buffer, static_cast<std::size_t>(got), [&](const nlmsghdr& message) {
          if (message.nlmsg_seq != sequence_) return true;  // a late answer to an earlier question
          if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
              message.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
            // A socket no process holds any more (the kernel's remainder of a
            // closed one, in its time-wait) is listed without inode, as root's.
            if (is_asked_socket(*found, peer, local) && found->idiag_inode != 0)
              owner = found->idiag_uid;
          }
          return false;  // the answer, or NLMSG_ERROR: no such socket
        });
    if (!unanswered) return owner;
  }
}

}  // namespace corvex
