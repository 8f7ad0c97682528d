#include "helper/peer_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "protocol/unique_fd.h"

namespace corvex::helper {
namespace {

constexpr char kLogindSeat0[] = "/run/systemd/seats/seat0";
constexpr char kLogindUsers[] = "/run/systemd/users/";

// Decimal digits only, fitting 32 bits; nothing otherwise.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    // Only ASCII digits pass, so text that is not UTF-8 is refused here too.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lines of `text` one at a time, without their line feeds.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto feed = text.find('\n');
    visit(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

// A small state file whole, or nothing when it cannot be read. Files larger
// than `limit` count as unreadable: neither login.defs nor a logind record
// comes near it.
std::optional<std::string> read_small_file(const char* path, std::size_t limit = 1 << 20) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace

UidRange parse_login_defs(std::optional<std::string_view> text) {
  UidRange range = kDefaultOrdinaryUids;
  if (!text) return range;
  for_each_line(*text, [&](std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return;
    const std::string_view key = line.substr(0, gap);
    std::string_view value = line.substr(gap);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    const auto number = parse_decimal(value);
    if (!number) return;
    if (key == "UID_MIN") range.first = *number;
    if (key == "UID_MAX") range.last = *number;
  });
  return range;
}

std::optional<std::uint32_t> parse_configured_uid(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return parse_decimal(digits);
}

bool has_active_seat(std::string_view user_record) {
  bool active = false;
  for_each_line(user_record, [&](std::string_view line) {
    constexpr std::string_view kKey = "ACTIVE_SEATS=";
    if (!line.starts_with(kKey)) return;
    line.remove_prefix(kKey.size());
    active = line.find_first_not_of(" \t\r") != std::string_view::npos;
  });
  return active;
}

Standing judge_peer(uid_t peer, const PeerPolicy& policy, const std::function<LocalSession()>& session) {
  if (peer == 0) return Standing::kRoot;
  if (policy.configured) return peer == *policy.configured ? Standing::kDesktop : Standing::kRefused;
  if (peer < policy.ordinary.first || peer > policy.ordinary.last) return Standing::kRefused;
  switch (session()) {
    case LocalSession::kNoLogind:
      return Standing::kOrdinary;
    case LocalSession::kActive:
      return Standing::kDesktop;
    case LocalSession::kNone:
      break;
  }
  return Standing::kRefused;
}

bool may_stop_tunnel(uid_t by, uid_t owner) { return by == 0 || by == owner; }

std::optional<uid_t> peer_uid(int connection) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

PeerPolicy read_peer_policy() {
  const auto login_defs = read_small_file(kLoginDefsPath);
  return PeerPolicy{
      .configured = parse_configured_uid(::getenv("CORVEX_UID")),
      .ordinary = parse_login_defs(login_defs ? std::optional<std::string_view>(*login_defs) : std::nullopt),
  };
}

LocalSession local_session_of(uid_t uid) {
  if (::access(kLogindSeat0, F_OK) < 0) {
    // Only "not there" means no logind; anything else fails closed.
    return errno == ENOENT || errno == ENOTDIR ? LocalSession::kNoLogind : LocalSession::kNone;
  }
  const std::string path = kLogindUsers + std::to_string(uid);
  const auto record = read_small_file(path.c_str());
  return record && has_active_seat(*record) ? LocalSession::kActive : LocalSession::kNone;
}

std::optional<Peer> check_peer(int connection, const PeerPolicy& policy) {
  const auto uid = peer_uid(connection);
  if (!uid) return std::nullopt;
  const Standing standing = judge_peer(*uid, policy, [&] { return local_session_of(*uid); });
  if (standing == Standing::kRefused) return std::nullopt;
  return Peer{*uid, standing};
}

}  // namespace corvex::helper
