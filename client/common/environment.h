// Reading the client's environment variables: which values count, so that
// every setting read from the environment follows the same rules and falls
// back to its default the same way.
#pragma once

#include <optional>
#include <string>

namespace corvex {

// What a variable's value must be to be taken.
enum class EnvValue {
  kNonEmptyText,   // valid UTF-8 and not empty (settings such as OLV_*)
  kText,           // valid UTF-8, even when empty (XDG directories, HOME)
  kNonEmptyBytes,  // not empty, any bytes (a path the client only hands on)
};

// The value of the variable `name` when it is set and is `kind`; nothing
// otherwise, so that the caller's default applies.
std::optional<std::string> read_environment(const char* name,
                                            EnvValue kind = EnvValue::kNonEmptyText);

}  // namespace corvex
