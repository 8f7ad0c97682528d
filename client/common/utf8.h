// Outside text made fit for the client's log lines, decoded by
// base/utf8.h.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvex {

// Outside text made safe for one log line: every control character (C0,
// DEL and C1) becomes "\u" and four hexadecimal digits, so that the text can
// neither end the line nor steer the terminal. Other characters are kept;
// invalid UTF-8 is replaced first, as by utf8_lossy.
std::string escape_control_characters(std::string_view text);

}  // namespace corvex
