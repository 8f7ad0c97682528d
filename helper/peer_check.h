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
#include <string>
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

// UID_MIN and UID_MAX from the text of login.defs, read as shadow's own
// tools read them (useradd picks new user ids by them): a line holding the
// key, white space and the value, optionally in double quotes; the value in
// decimal, octal (a leading 0) or hexadecimal (0x), after optional white
// space and a "+" as strtoul takes them ("+2000" is 2000). A key that is missing
// keeps its default; so does a value that is not such a number, which
// `unreadable` is told of (key, value). No text at all (the file is missing
// or unreadable) gives the defaults.
UidRange parse_login_defs(
    std::optional<std::string_view> text,
    const std::function<void(std::string_view key, std::string_view value)>& unreadable = {});

// CORVEX_UID as configured: one or more decimal digits, optionally after a
// single "+", fitting 32 bits. Anything else (null, empty, spaces, a sign
// other than "+", letters, overflow) means no user is configured.
std::optional<std::uint32_t> parse_configured_uid(const char* text);

// Whether a user sits at a seat, as logind records it.
enum class LocalSession {
  kNoLogind,         // logind does not run here: nothing is known about sessions
  kActive,           // the user has the active session of seat0, the machine's own seat
  kActiveElsewhere,  // the active session of another seat only (a multi-seat machine)
  kNone,             // logind runs and the user has no active session on a seat
};

// Whether the text of logind's record of a user (/run/systemd/users/<uid>)
// lists a seat where that user's session is the active one (ACTIVE_SEATS).
// A session without a seat (ssh, a cron job) never counts: such a session
// is always "active" to logind, yet nobody sits in front of it.
bool has_active_seat(std::string_view user_record);
// Whether that seat is seat0 (among others, maybe).
bool has_active_seat0(std::string_view user_record);

// The policy's fixed inputs, read once at start-up.
struct PeerPolicy {
  std::optional<std::uint32_t> configured;  // CORVEX_UID
  UidRange ordinary = kDefaultOrdinaryUids;
};

// What a peer may do. Every served user but root sits at the machine: the
// configured one, or one at the active session of a seat. Nobody else is
// served, so that the kept connection slots and the tunnel are never
// another local account's to take.
enum class Standing {
  kRefused,
  kOrdinary,  // served, within its own cap, in the slots all served users
              // share: the user at another seat than seat0
  kDesktop,   // also the kept slots: the configured user, or the user at seat0
  kRoot,      // served, with the kept slots and no per-user cap
};

// Root and the configured user are always served; when a user is
// configured, nobody else is. Otherwise a user id in the ordinary range is
// served only while logind records it at the active session of a seat (the
// rule polkit calls allow_active): as the desktop user at seat0, as an
// ordinary one at another seat. Without logind nothing tells the desktop
// user from any other local account, so only root is served. `session` is
// asked only for a user id in the range, with no user configured.
Standing judge_peer(uid_t peer, const PeerPolicy& policy,
                    const std::function<LocalSession()>& session);

// The rule the helper serves by, for its log line at start-up. `logind`
// tells whether logind runs.
std::string describe_policy(const PeerPolicy& policy, bool logind);

// Whether `by` may stop a tunnel that `owner` started: root, the owner and,
// once an ordinary owner has left the seats (a user switch), whoever sits
// at an active seat now (any seat); else the tunnel of a user who switched away would
// hold the machine's routes against the user in front of it. Root's tunnel
// is root's alone. `session` is asked only when that last rule decides.
bool may_stop_tunnel(uid_t by, uid_t owner, const std::function<LocalSession(uid_t)>& session);

// The same with logind's records of this machine.
bool may_stop_tunnel(uid_t by, uid_t owner);

// Whether `by` may stop `owner`'s tunnel by the user-switch rule alone: the
// only case in which a `connect` replaces a running tunnel.
bool takes_over_tunnel(uid_t by, uid_t owner, const std::function<LocalSession(uid_t)>& session);
bool takes_over_tunnel(uid_t by, uid_t owner);

// The peer's user id (SO_PEERCRED), or nothing when the kernel will not say.
std::optional<uid_t> peer_uid(int connection);

// The policy of this machine: CORVEX_UID from the environment and the
// ordinary range from /etc/login.defs (the environment never changes, and
// the range is read once, not per connection). A value of login.defs that
// cannot be read is logged.
PeerPolicy read_peer_policy();

// Whether logind runs here (see local_session_of).
bool logind_runs();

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
