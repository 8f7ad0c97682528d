// Who may use the helper. Every local user can reach its socket, so each
// connection is judged by the kernel's record of the connecting process.
//
// Fetching the credentials and deciding on them are separate so that the
// policy can be read (and tested) on its own. Both fail closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace corvex::helper {

// Root and, when no user is configured, every ordinary user from this id up.
inline constexpr uid_t kLowestOrdinaryUid = 1000;

// The peer's user id (SO_PEERCRED), or nothing when the kernel will not say.
std::optional<uid_t> peer_uid(int connection);

// CORVEX_UID as configured: one or more decimal digits, optionally after a
// single "+", fitting 32 bits. Anything else (null, empty, spaces, a sign
// other than "+", letters, overflow) means no user is configured.
std::optional<std::uint32_t> parse_configured_uid(const char* text);

// Root is always allowed; otherwise the configured user only, or, when none
// is configured, any user id from kLowestOrdinaryUid up.
bool is_peer_allowed(uid_t peer, std::optional<std::uint32_t> configured);

// The whole check for one connection, reading CORVEX_UID from the
// environment afresh (nothing in the helper changes its environment).
bool check_peer(int connection);

}  // namespace corvex::helper
