#include "helper/helper_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "helper/log.h"
#include "helper/peer_check.h"
#include "helper/request_reader.h"
#include "helper/tunnel_supervisor.h"
#include "protocol/io.h"
#include "protocol/messages.h"

namespace corvex::helper {
namespace {

using protocol::kSocketPath;
namespace reply = protocol::reply;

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

void answer(int connection, std::string_view line) {
  (void)write_all(connection, line);  // the peer may be gone; nothing to do then
}

void dispatch(const protocol::Request& request, const std::shared_ptr<TunnelState>& state,
              int connection) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, protocol::StatusCmd>) {
          answer(connection,
                 TunnelSupervisor::is_running(*state) ? reply::kRunningTrue : reply::kRunningFalse);
        } else if constexpr (std::is_same_v<T, protocol::DisconnectCmd>) {
          TunnelSupervisor::terminate(*state);
          answer(connection, reply::kOk);
        } else if constexpr (std::is_same_v<T, protocol::ConnectRequest>) {
          TunnelSupervisor::run_tunnel(state, r, connection);
        } else if (r == protocol::ParseError::kBadJson) {
          answer(connection, reply::kBadJson);
        } else if (r == protocol::ParseError::kUnknownCmd) {
          answer(connection, reply::kUnknownCmd);
        }
        // Not UTF-8: closed without a reply.
      },
      request);
}

}  // namespace

int HelperServer::run() {
  std::error_code ignored;  // a missing directory shows up as the bind failing
  std::filesystem::create_directories(protocol::kRunDir, ignored);
  (void)::unlink(kSocketPath);  // a socket left by an earlier run

  UniqueFd listener;
  if (const int err = make_listener(listener)) {
    const std::string message = "bind socket: " + os_error_text(err) + "\n";
    (void)write_all(STDERR_FILENO, message);
    return 1;
  }
  // Every local user may connect; the peer check decides per connection.
  while (::chmod(kSocketPath, 0666) < 0 && errno == EINTR) {
  }

  auto state = std::make_shared<TunnelState>();
  auto slots = std::make_shared<ConnectionSlots>();
  log_line(std::string("listening on ") + kSocketPath);

  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;  // interrupted or refused by the system: take the next one
    try {
      std::thread(
          [connection = std::move(connection), state, slots]() mutable noexcept {
            try {
              serve_connection(std::move(connection), std::move(state), std::move(slots));
            } catch (...) {
              // The connection is closed on the way out; the helper serves on.
            }
          })
          .detach();
    } catch (...) {
      // No thread for this one: the connection closed with the lambda that
      // owned it, and the helper goes on serving the others.
    }
  }
}

void HelperServer::serve_connection(UniqueFd connection_handle, std::shared_ptr<TunnelState> state,
                                    std::shared_ptr<ConnectionSlots> slots) {
  // Declared before the slot so that the slot is returned before the client
  // sees its stream end.
  const UniqueFd connection = std::move(connection_handle);
  const int fd = connection.get();
  if (!check_peer(fd)) {
    answer(fd, reply::kUnauthorized);
    return;
  }
  // Counted only after the check, so refused peers never hold a place.
  const auto slot = slots->try_take();
  if (!slot) return;

  std::string line;
  switch (read_request_line(fd, line, std::chrono::steady_clock::now() + kRequestTimeout)) {
    case RequestRead::kLine:
      dispatch(protocol::parse_request(line), state, fd);
      return;
    case RequestRead::kTooLong:
      answer(fd, reply::kBadJson);
      return;
    case RequestRead::kTimedOut:
    case RequestRead::kFailed:
      return;
  }
}

}  // namespace corvex::helper
