#include "helper/peer_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "helper/log.h"

namespace corvex::helper {
namespace {

constexpr char kLogindSeat0[] = "/run/systemd/seats/seat0";
constexpr char kLogindUsers[] = "/run/systemd/users/";

// Digits of `base` only, fitting 32 bits; nothing otherwise.
std::optional<std::uint32_t> parse_digits(std::string_view text, unsigned base = 10) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    // Only ASCII digits pass, so text that is not UTF-8 is refused here too.
    unsigned digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A number as shadow's getulong reads it (strtoul with base 0): white
// space and a "+" in front, then "0x" and hexadecimal digits, "0" and octal
// digits, or decimal digits. A "-", which strtoul would wrap round to a
// huge number, is no user id.
std::optional<std::uint32_t> parse_c_number(std::string_view text) {
  // isspace of the C locale: the ASCII white space only.
  while (!text.empty() && static_cast<unsigned char>(text.front()) < 0x80 &&
         is_white_space(static_cast<char32_t>(text.front())))
    text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parse_digits(text.substr(2), 16);
  }
  if (text.size() > 1 && text[0] == '0') return parse_digits(text.substr(1), 8);
  return parse_digits(text);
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
  return read_to_end_within(fd.get(), limit);
}

}  // namespace

UidRange parse_login_defs(
    std::optional<std::string_view> text,
    const std::function<void(std::string_view, std::string_view)>& unreadable) {
  UidRange range = kDefaultOrdinaryUids;
  if (!text) return range;
  for_each_line(*text, [&](std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return;
    const std::string_view key = line.substr(0, gap);
    if (key != "UID_MIN" && key != "UID_MAX") return;
    // As shadow's def_load: blanks and double quotes before the value are
    // skipped, and the value ends at the next double quote.
    std::string_view value = line.substr(gap);
    const auto start = value.find_first_not_of(" \t\"");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    value = value.substr(0, value.find('"'));
    const auto number = parse_c_number(value);
    if (!number) {
      if (unreadable) unreadable(key, value);
      // The last line of a key counts, so an unreadable last one means the
      // default even after a readable one.
      (key == "UID_MIN" ? range.first : range.last) =
          key == "UID_MIN" ? kDefaultOrdinaryUids.first : kDefaultOrdinaryUids.last;
      return;
    }
    (key == "UID_MIN" ? range.first : range.last) = *number;
  });
  return range;
}

std::optional<std::uint32_t> parse_configured_uid(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return parse_digits(digits);
}

namespace {

// The value of ACTIVE_SEATS in a user record (the last one, as logind writes one).
std::string_view active_seats(std::string_view user_record) {
  std::string_view seats;
  for_each_line(user_record, [&](std::string_view line) {
    constexpr std::string_view kKey = "ACTIVE_SEATS=";
    if (line.starts_with(kKey)) seats = line.substr(kKey.size());
  });
  return seats;
}

}  // namespace

bool has_active_seat(std::string_view user_record) {
  return active_seats(user_record).find_first_not_of(" \t\r") != std::string_view::npos;
}

bool has_active_seat0(std::string_view user_record) {
  std::string_view seats = active_seats(user_record);
  while (!seats.empty()) {
    const auto start = seats.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    seats.remove_prefix(start);
    const auto end = std::min(seats.find_first_of(" \t\r"), seats.size());
    if (seats.substr(0, end) == "seat0") return true;
    seats.remove_prefix(end);
  }
  return false;
}

Standing judge_peer(uid_t peer, const PeerPolicy& policy,
                    const std::function<LocalSession()>& session) {
  if (peer == 0) return Standing::kRoot;
  if (policy.configured)
    return peer == *policy.configured ? Standing::kDesktop : Standing::kRefused;
  if (peer < policy.ordinary.first || peer > policy.ordinary.last) return Standing::kRefused;
  switch (session()) {
    case LocalSession::kActive:
      return Standing::kDesktop;
    case LocalSession::kActiveElsewhere:
      return Standing::kOrdinary;
    case LocalSession::kNoLogind:
    case LocalSession::kNone:
      break;
  }
  return Standing::kRefused;
}

std::string describe_policy(const PeerPolicy& policy, bool logind) {
  if (policy.configured) {
    return "服务 root 与 CORVEX_UID 所设用户 uid=" + std::to_string(*policy.configured);
  }
  if (!logind) return "只服务 root:未设 CORVEX_UID,本机也无 logind,认不出桌面用户";
  return "服务 root 与在座席活动会话中的用户(logind),uid " + std::to_string(policy.ordinary.first) +
         ".." + std::to_string(policy.ordinary.last);
}

bool takes_over_tunnel(uid_t by, uid_t owner, const std::function<LocalSession(uid_t)>& session) {
  if (by == 0 || owner == 0 || by == owner) return false;
  // Both facts come from logind; without it (or with its records unreadable)
  // nobody takes over.
  const LocalSession asker = session(by);
  return (asker == LocalSession::kActive || asker == LocalSession::kActiveElsewhere) &&
         session(owner) == LocalSession::kNone;
}

bool takes_over_tunnel(uid_t by, uid_t owner) {
  return takes_over_tunnel(by, owner, local_session_of);
}

bool may_stop_tunnel(uid_t by, uid_t owner, const std::function<LocalSession(uid_t)>& session) {
  return by == 0 || by == owner || takes_over_tunnel(by, owner, session);
}

bool may_stop_tunnel(uid_t by, uid_t owner) { return may_stop_tunnel(by, owner, local_session_of); }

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
  // The value itself stays out of the line: a log line carries no bytes
  // the helper did not choose.
  const auto complain = [](std::string_view key, std::string_view) {
    const uid_t fallback =
        key == "UID_MIN" ? kDefaultOrdinaryUids.first : kDefaultOrdinaryUids.last;
    log_line(std::string(kLoginDefsPath) + ": " + std::string(key) + " 的值读不懂,按默认值 " +
             std::to_string(fallback));
  };
  return PeerPolicy{
      .configured = parse_configured_uid(::getenv("CORVEX_UID")),
      .ordinary = parse_login_defs(
          login_defs ? std::optional<std::string_view>(*login_defs) : std::nullopt, complain),
  };
}

bool logind_runs() {
  // Only "not there" means no logind; anything else counts as running, so
  // that its (unreadable) records fail closed.
  return ::access(kLogindSeat0, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

LocalSession local_session_of(uid_t uid) {
  if (!logind_runs()) return LocalSession::kNoLogind;
  const std::string path = kLogindUsers + std::to_string(uid);
  const auto record = read_small_file(path.c_str());
  if (!record || !has_active_seat(*record)) return LocalSession::kNone;
  return has_active_seat0(*record) ? LocalSession::kActive : LocalSession::kActiveElsewhere;
}

std::optional<Peer> check_peer(int connection, const PeerPolicy& policy) {
  const auto uid = peer_uid(connection);
  if (!uid) return std::nullopt;
  const Standing standing = judge_peer(*uid, policy, [&] { return local_session_of(*uid); });
  if (standing == Standing::kRefused) return std::nullopt;
  return Peer{*uid, standing};
}

}  // namespace corvex::helper
