// The tray client's terminal log: "[corvex] " lines, failures on standard
// error and everything else on standard output. There is no log file and
// there are no levels. Every line is one line of text: control characters
// (C0, DEL, C1) in the text become "\u00XX", and invalid UTF-8 becomes
// U+FFFD, as escape_control_characters (utf8.h) writes them.
#pragma once

#include <string_view>

namespace corvex {

void log_info(std::string_view text);
void log_error(std::string_view text);
// A line of the tunnel program's output, echoed as "[openfortivpn] …".
void log_tunnel_line(std::string_view line);

}  // namespace corvex
