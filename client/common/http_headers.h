// What a request's header may hold. A header is checked before anything is
// sent, so that no value can end its line early and add headers of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvex::http {

// The name must be an HTTP token; the value may hold visible ASCII, space,
// tab and any byte from 0x80 up, never CR, LF, NUL or another control
// character. The error names the header but never quotes the value, which
// may be a secret (a bearer token).
Status check_header(std::string_view name, std::string_view value);

// Whether `headers` holds one named `name`, compared without regard to case.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name);

}  // namespace corvex::http
