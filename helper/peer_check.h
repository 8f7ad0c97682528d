// Who may use the helper. Every local user can reach its socket, so each
// connection is judged by the kernel's record of the connecting process.
//
// Fetching the facts (the peer's credentials, the system's range of ordinary
// user ids, logind's record of who sits at a seat) and deciding on them are
// separate so that the policy can be read, and tested, on its own. Both fail
// closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace corvex::helper {

// User ids of ordinary (human) users, both ends included.
struct UidRange {
  uid_t first;
  uid_t last;
  friend bool operator==(const UidRange&, const UidRange&) = default;
};

// What the system uses when /etc/login.defs says nothing (shadow's defaults).
inline constexpr UidRange kDefaultOrdinaryUids{1000, 60000};
inline constexpr char kLoginDefsPath[] = "/etc/login.defs";

// UID_MIN and UID_MAX from the text of login.defs: a line holding the key,
// white space and a decimal number. A key that is missing or not such a
// number keeps its default; no text at all (the file is missing or
// unreadable) gives the defaults.
UidRange parse_login_defs(std::optional<std::string_view> text);

// CORVEX_UID as configured: one or more decimal digits, optionally after a
// single "+", fitting 32 bits. Anything else (null, empty, spaces, a sign
// other than "+", letters, overflow) means no user is configured.
std::optional<std::uint32_t> parse_configured_uid(const char* text);

// Whether a user sits at a seat, as logind records it.
enum class LocalSession {
  kNoLogind,  // logind does not run here: nothing is known about sessions
  kActive,    // the user has an active session on a seat
  kNone,      // logind runs and the user has no active session on a seat
};

// Whether the text of logind's record of a user (/run/systemd/users/<uid>)
// lists a seat where that user's session is the active one (ACTIVE_SEATS).
// A session without a seat (ssh, a cron job) never counts: such a session
// is always "active" to logind, yet nobody sits in front of it.
bool has_active_seat(std::string_view user_record);

// The policy's fixed inputs, read once at start-up.
struct PeerPolicy {
  std::optional<std::uint32_t> configured;  // CORVEX_UID
  UidRange ordinary = kDefaultOrdinaryUids;
};

// What a peer may do.
enum class Standing {
  kRefused,
  kOrdinary,  // served, in the connection slots every served user shares
  kDesktop,   // served, and may take the slots kept for root and the desktop
              // user: the configured user, or an ordinary user at an active
              // local session
  kRoot,      // served, with the kept slots and no per-user cap
};

// Root and the configured user are always served; when a user is
// configured, nobody else is. Otherwise a user id in the ordinary range is
// served, and where logind runs only while that user sits at an active
// local session (the rule polkit calls allow_active). `session` is asked
// only for such a user id.
Standing judge_peer(uid_t peer, const PeerPolicy& policy, const std::function<LocalSession()>& session);

// Whether `by` may stop a tunnel that `owner` started: root and the owner.
bool may_stop_tunnel(uid_t by, uid_t owner);

// The peer's user id (SO_PEERCRED), or nothing when the kernel will not say.
std::optional<uid_t> peer_uid(int connection);

// The policy of this machine: CORVEX_UID from the environment and the
// ordinary range from /etc/login.defs (the environment never changes, and
// the range is read once, not per connection).
PeerPolicy read_peer_policy();

// logind's record of `uid` under /run/systemd. logind counts as running
// when it has written its record of seat0, the seat it always makes at
// start-up (a bare /run/systemd/seats, as container images leave behind,
// does not count).
LocalSession local_session_of(uid_t uid);

struct Peer {
  uid_t uid;
  Standing standing;
};

// The whole check for one connection: nothing when the peer is refused or
// its credentials are unknown.
std::optional<Peer> check_peer(int connection, const PeerPolicy& policy);

}  // namespace corvex::helper
