// The public root certificates built into the client (Mozilla's set, as
// Debian's ca-certificates ships it), generated at build time.
#pragma once

#include <string_view>

namespace corvex::http {

// Concatenated PEM certificates; static storage, valid for the whole run.
std::string_view builtin_root_certificates();

}  // namespace corvex::http
