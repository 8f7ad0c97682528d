#include "helper/helper_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "base/io.h"
#include "base/overloaded.h"
#include "helper/ipv6_block.h"
#include "helper/log.h"
#include "helper/request_reader.h"
#include "helper/run_dir.h"
#include "helper/tunnel_supervisor.h"
#include "protocol/messages.h"

namespace corvex::helper {
namespace {

using protocol::kSocketPath;
namespace reply = protocol::reply;
using namespace std::chrono_literals;

// How long the accept loop waits before trying again when the system has no
// descriptor or memory for a new connection: the pending connection stays
// readable, so trying again at once would spin. Doubles while the shortage
// lasts.
constexpr auto kFirstAcceptPause = 10ms;
constexpr auto kLongestAcceptPause = 320ms;

// The listening socket, or the errno of the step that failed.
int make_listener(UniqueFd& listener) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof kSocketPath <= sizeof addr.sun_path);
  ::memcpy(addr.sun_path, kSocketPath, sizeof kSocketPath);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return errno;
  if (::listen(fd.get(), SOMAXCONN) < 0) return errno;
  listener = std::move(fd);
  return 0;
}

// How long a `connect` that stopped the tunnel of a user who switched away
// waits for it to end; openfortivpn takes its routes down within a second
// or two of SIGTERM, and one that does not is killed, with its children,
// well within this. Past it the `connect` is answered "already connected".
constexpr auto kTakeOverWait = 10s;
static_assert(kTakeOverWait > kStopGrace + 2 * kChildGrace);

// A user switch: a tunnel whose owner no longer sits at any seat gives way
// to a `connect` from the user who sits there now, instead of holding the
// machine's routes and DNS against them.
void make_way_for(TunnelState& state, uid_t peer) {
  {
    std::lock_guard guard(state.lock);
    if (!state.pid || !takes_over_tunnel(peer, state.owner)) return;
  }
  // Checked again under the lock: the tunnel may have changed hands since.
  if (!TunnelSupervisor::terminate(state, peer)) return;
  std::unique_lock lock(state.lock);
  (void)state.released.wait_for(lock, kTakeOverWait, [&] { return !state.claimed; });
}

bool is_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

void answer(int connection, std::string_view line) {
  (void)write_all(connection, line);  // the peer may be gone; nothing to do then
}

void dispatch(const protocol::Request& request, const std::shared_ptr<ServerShared>& shared,
              uid_t peer, int connection) {
  std::visit(overloaded{
                 [&](const protocol::StatusCmd&) {
                   answer(connection, TunnelSupervisor::status_reply(shared->tunnel));
                 },
                 [&](const protocol::DisconnectCmd&) {
                   answer(connection, TunnelSupervisor::terminate(shared->tunnel, peer)
                                          ? reply::kOk
                                          : reply::kUnauthorized);
                 },
                 [&](const protocol::ConnectRequest& connect) {
                   make_way_for(shared->tunnel, peer);
                   // The tunnel state lives as long as everything shared.
                   TunnelSupervisor::run_tunnel(
                       std::shared_ptr<TunnelState>(shared, &shared->tunnel), connect, peer,
                       connection);
                 },
                 [&](protocol::ParseError error) {
                   switch (error) {
                     case protocol::ParseError::kBadJson:
                       answer(connection, reply::kBadJson);
                       return;
                     case protocol::ParseError::kUnknownCmd:
                       answer(connection, reply::kUnknownCmd);
                       return;
                     case protocol::ParseError::kNotUtf8:
                       return;  // closed without a reply
                   }
                 },
             },
             request);
}

}  // namespace

int HelperServer::run() {
  // Everything the helper creates is its own unless it says otherwise; the
  // mode it was started with (000, say) plays no part.
  ::umask(077);
  if (const auto wrong = prepare_run_dir()) {
    (void)write_all(STDERR_FILENO, "run directory: " + *wrong + "\n");
    return 1;
  }
  (void)::unlink(kSocketPath);  // a socket left by an earlier run
  // A helper that crashed or was killed during a full tunnel left its table:
  // with no tunnel now, IPv6 must go out again.
  if (const Status removed = remove_ipv6_block(); !removed) {
    log_line("未能移除遗留的 nftables 表 " + std::string(kIpv6BlockTable) + ": " + removed.error());
  }

  UniqueFd listener;
  if (const int err = make_listener(listener)) {
    const std::string message = "bind socket: " + os_error_text(err) + "\n";
    (void)write_all(STDERR_FILENO, message);
    return 1;
  }
  // Every local user may connect; the peer check decides per connection.
  while (::chmod(kSocketPath, 0666) < 0 && errno == EINTR) {
  }

  auto shared = std::make_shared<ServerShared>(read_peer_policy());
  log_line(describe_policy(shared->policy, logind_runs()));
  log_line(std::string("listening on ") + kSocketPath);

  auto pause = kFirstAcceptPause;
  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (is_shortage(errno)) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      }
      continue;  // interrupted, or refused by the system: take the next one
    }
    pause = kFirstAcceptPause;
    try {
      std::thread([connection = std::move(connection), shared]() mutable noexcept {
        try {
          serve_connection(std::move(connection), std::move(shared));
        } catch (...) {
          // The connection is closed on the way out; the helper serves on.
        }
      }).detach();
    } catch (...) {
      // No thread for this one: the connection closed with the lambda that
      // owned it, and the helper goes on serving the others.
    }
  }
}

void HelperServer::serve_connection(UniqueFd connection_handle,
                                    std::shared_ptr<ServerShared> shared) {
  // Declared before the slot so that the slot is returned before the client
  // sees its stream end.
  const UniqueFd connection = std::move(connection_handle);
  const int fd = connection.get();
  const auto peer = check_peer(fd, shared->policy);
  if (!peer) {
    answer(fd, reply::kUnauthorized);
    return;
  }
  // Counted only after the check, so refused peers never hold a place.
  const auto slot = shared->slots.try_take(*peer);
  if (!slot) return;

  std::string line;
  switch (read_request_line(fd, line, std::chrono::steady_clock::now() + kRequestTimeout)) {
    case LineWait::kLine:
      dispatch(protocol::parse_request(line), shared, peer->uid, fd);
      return;
    case LineWait::kTooLong:
      answer(fd, reply::kBadJson);
      return;
    case LineWait::kTimedOut:
    case LineWait::kFailed:
      return;
  }
}

}  // namespace corvex::helper
