// The helper's directory /run/corvex: the socket and the tunnel
// configuration file live there, and root writes into it, so nobody else
// may be able to place anything in it.
#pragma once

#include <optional>
#include <string>

namespace corvex::helper {

inline constexpr unsigned kRunDirMode = 0755;

// Creates /run/corvex with mode 0755 when it is missing, then checks what
// stands there without following a link: it must be a directory owned by
// root; a mode other than 0755 (a directory made under a loose umask by an
// earlier helper, say) is set to 0755. Returns nothing on success, else a
// description of what is wrong, for the fatal start-up message.
std::optional<std::string> prepare_run_dir();

}  // namespace corvex::helper
