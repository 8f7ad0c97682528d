// Turning outside bytes into UTF-8 text without failing.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

// Valid UTF-8 is copied unchanged; each invalid sequence (a maximal subpart
// of a well-formed sequence, or a single byte that starts none) becomes
// U+FFFD, the way a lossy decoder is expected to do it.
std::string utf8_lossy(std::string_view bytes);

// Outside text made safe for one log line: every control character (C0,
// DEL and C1) becomes "\u" and four hexadecimal digits, so that the text can
// neither end the line nor steer the terminal. Other characters are kept;
// invalid UTF-8 is replaced first, as by utf8_lossy.
std::string escape_control_characters(std::string_view text);

}  // namespace corvex
