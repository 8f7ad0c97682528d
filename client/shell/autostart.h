// The desktop entry that makes the session start the tray client at login.
//
// Written or removed only when the user changes the "登录时自启" switch;
// failures are ignored, so switch and file may then disagree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvex {

class LoginAutostart {
 public:
  // Writes ConfigPaths::autostart_file() (atomically) when enabled, removes
  // it otherwise.
  static void set_enabled(bool enabled);

  // The same on an explicit file and program path.
  static void set_enabled_at(const std::filesystem::path& file, bool enabled,
                             std::string_view program_path);

  // The running executable's absolute path as UTF-8 (invalid sequences
  // replaced by U+FFFD), or "corvex" when it cannot be determined. After the
  // file was replaced (a self-update) it is still the path, without the
  // kernel's " (deleted)" mark.
  static std::string program_path();

  // The program path as one "Exec" argument: unchanged when it holds no
  // reserved character, else double-quoted with the Desktop Entry escapes.
  static std::string exec_value(std::string_view program_path);

  // The program path as the "TryExec" value, a desktop-entry string (its
  // backslash escapes, no quoting): the session skips the entry once that
  // file is gone (the package removed) instead of failing at every login.
  // The same path as "Exec", not a name looked up in PATH: a build run from
  // its folder, or another "corvex" first in PATH, is what the entry starts.
  static std::string try_exec_value(std::string_view program_path);

  // The whole file, nine lines each ended by a line feed.
  static std::string desktop_entry(std::string_view program_path);
};

}  // namespace corvex
