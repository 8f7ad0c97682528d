#include "client/shell/autostart.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/utf8.h"
#include "client/shell/atomic_file.h"
#include "client/shell/settings.h"

namespace corvex {
namespace {

// Characters that force an "Exec" argument into double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside those quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The escapes every string value of a desktop entry gets; a leading space
// would be taken for the space after "=".
std::string string_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case ' ':
        value += value.empty() ? "\\s" : " ";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace

std::string LoginAutostart::program_path() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "corvex";
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);  // possibly cut: try again with room to spare
  }
  // Once the package has replaced the program file (a self-update), the
  // kernel reports the running one as "<path> (deleted)". The entry must
  // start the program that now lives at the path, not a name that never
  // exists; a file really named so is left alone.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (path.ends_with(kDeleted) && ::lstat(path.c_str(), &st) != 0)
    path.resize(path.size() - kDeleted.size());
  return utf8_lossy(path);
}

std::string LoginAutostart::exec_value(std::string_view program_path) {
  // Three layers, innermost first: quoting of the argument, "%%" for a
  // literal percent sign (a lone one would start a field code), and the
  // escapes every string value in a desktop entry gets.
  std::string argument;
  if (program_path.find_first_of(kReserved) == std::string_view::npos) {
    argument = program_path;
  } else {
    argument = "\"";
    for (const char c : program_path) {
      if (kEscapedInQuotes.find(c) != std::string_view::npos) argument += '\\';
      argument += c;
    }
    argument += '"';
  }

  std::string field_codes_escaped;
  for (const char c : argument) {
    if (c == '%') field_codes_escaped += '%';
    field_codes_escaped += c;
  }
  return string_value(field_codes_escaped);
}

std::string LoginAutostart::try_exec_value(std::string_view program_path) {
  return string_value(program_path);
}

std::string LoginAutostart::desktop_entry(std::string_view program_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=corvex\n"
         "Comment=飞书身份 SSL VPN\n"
         "Exec=" +
         exec_value(program_path) +
         "\n"
         "TryExec=" +
         try_exec_value(program_path) +
         "\n"
         "Icon=corvex\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void LoginAutostart::set_enabled_at(const std::filesystem::path& file, bool enabled,
                                    std::string_view program_path) {
  if (!enabled) {
    (void)::unlink(file.c_str());  // a missing entry is what was asked for
    return;
  }
  std::error_code ignored;  // an existing or uncreatable directory shows in the write
  std::filesystem::create_directories(file.parent_path(), ignored);
  (void)replace_file_atomically(file, desktop_entry(program_path));  // best effort
}

void LoginAutostart::set_enabled(bool enabled) {
  const auto file = ConfigPaths::autostart_file();
  if (!enabled) {
    set_enabled_at(file, false, {});
    return;
  }
  set_enabled_at(file, true, program_path());
}

}  // namespace corvex
