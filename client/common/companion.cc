#include "client/common/companion.h"

#include <system_error>

namespace corvex {

std::filesystem::path companion_program(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) return {};
  // After a package upgrade replaced the file the link ends in " (deleted)";
  // only the folder counts.
  return (self.parent_path() / CORVEX_COMPANION_DIR_FROM_TRAY / name).lexically_normal();
}

}  // namespace corvex
