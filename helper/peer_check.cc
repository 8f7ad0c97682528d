#include "helper/peer_check.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <limits>

namespace corvex::helper {

std::optional<uid_t> peer_uid(int connection) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

std::optional<std::uint32_t> parse_configured_uid(const char* text) {
  if (text == nullptr) return std::nullopt;
  if (*text == '+') ++text;
  if (*text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    // Only ASCII digits pass, so a value that is not UTF-8 is refused here too.
    if (*text < '0' || *text > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_peer_allowed(uid_t peer, std::optional<std::uint32_t> configured) {
  if (peer == 0) return true;
  if (configured) return peer == *configured;
  return peer >= kLowestOrdinaryUid;
}

bool check_peer(int connection) {
  const auto uid = peer_uid(connection);
  return uid && is_peer_allowed(*uid, parse_configured_uid(::getenv("CORVEX_UID")));
}

}  // namespace corvex::helper
