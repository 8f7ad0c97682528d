// The tray client's terminal log: "[corvex] " lines, failures on standard
// error and everything else on standard output. There is no log file and
// there are no levels. Every line is one line of text: control characters
// (C0, DEL, C1) in the text become "\u00XX", and invalid UTF-8 becomes
// U+FFFD, as escape_control_characters (utf8.h) writes them. The last lines
// of this run are also kept in memory, for the diagnostics a user hands to
// support, each after the local time it was logged at
// ("2027-01-03 18:04:05.123 +0100 [corvex] …"); the terminal's lines carry no
// time, which the session's journal adds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

void log_info(std::string_view text);
void log_error(std::string_view text);
// A line of the tunnel program's output, echoed as "[openfortivpn] …".
void log_tunnel_line(std::string_view line);

// How many of the latest lines are kept.
inline constexpr std::size_t kKeptLogLines = 1000;
// The latest lines written through this log, oldest first, each as written
// without its line feed, after its time stamp and a space.
std::vector<std::string> recent_log_lines();

}  // namespace corvex
