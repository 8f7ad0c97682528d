/*
 * Checks a variable against the requested kind, and reports unset and unacceptable values alike as
 * nothing.
 */
#include "client/common/environment.h"

#include <stdlib.h>

#include "base/utf8.h"

namespace corvex {

std::optional<std::string> read_environment(const char* name, EnvValue kind) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (*value == '\0' && kind != EnvValue::kText) return std::nullopt;
  if (kind != EnvValue::kNonEmptyBytes && !is_valid_utf8(value)) return std::nullopt;
  // Copied into a string, so later environment changes cannot alter it.
  return value;
}

}  // namespace corvex
