// The helper's log lines on standard error.
#pragma once

#include <string_view>

namespace corvex::helper {

// Writes "[corvex-helper] " + text + line feed in one write, so that lines of
// concurrent threads never mix. A failed write is ignored: there is nowhere
// else to report it.
void log_line(std::string_view text);

}  // namespace corvex::helper
