// The automatic update check run in a program of its own
// (corvex-update-check): the tray checks every six hours, and a process that
// ends after the check keeps the HTTP client's libraries out of the tray.
//
// The program prints the check's result as one JSON line on standard output
// and exits 0. What the tray cannot read (the program is missing, crashed,
// said something else) is a failed check with a text saying so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/update/update_check_result.h"

namespace corvex {

// The line, line feed included.
std::string encode_check_result(const UpdateCheckResult& result);
UpdateCheckResult decode_check_result(std::string_view line);

// Runs `program`, waits for it and returns what it found. Blocking; any
// thread but the UI thread.
UpdateCheckResult check_in_program(const std::filesystem::path& program);

}  // namespace corvex
