// Turning outside bytes into UTF-8 text without failing.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

// Valid UTF-8 is copied unchanged; each invalid sequence (a maximal subpart
// of a well-formed sequence, or a single byte that starts none) becomes
// U+FFFD, the way a lossy decoder is expected to do it.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvex
