// Percent-encoding in the client: the query values of a URL the client
// builds, the form bodies it posts and the query values it reads back from
// the sign-in redirect.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex {

// Query-value encoding: ASCII letters, digits and "-._~" are kept, every
// other byte becomes "%" and two upper-case hexadecimal digits ("%20" for a
// space, never "+").
std::string percent_encode(std::string_view value);

// application/x-www-form-urlencoded serialization of name/value pairs, in
// order: ASCII letters, digits and "*-._" are kept, a space becomes "+", every
// other byte "%" and two upper-case hexadecimal digits; name and value are
// joined by "=", the pairs by "&".
std::string form_urlencode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// "%" and two hexadecimal digits (either case) become that byte; any other
// "%" is kept; "+" stays "+". The result is raw bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view value);

}  // namespace corvex
