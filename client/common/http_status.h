// HTTP status codes as people read them: the code and its standard reason
// phrase (RFC 9110 and the registry's later additions).
#pragma once

#include <string>
#include <string_view>

namespace corvex::http {

// The standard reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "401 Unauthorized": the code, a space and the standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(long status);

}  // namespace corvex::http
