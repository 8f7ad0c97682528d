// The tray client's terminal log: "[corvex] " lines, failures on standard
// error and everything else on standard output. There is no log file and
// there are no levels.
#pragma once

#include <string_view>

namespace corvex {

void log_info(std::string_view text);
void log_error(std::string_view text);
// A line of the tunnel program's output, echoed as "[openfortivpn] …".
void log_tunnel_line(std::string_view line);

}  // namespace corvex
