#include "helper/run_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "protocol/messages.h"

namespace corvex::helper {

std::optional<std::string> prepare_run_dir() {
  const char* const path = protocol::kRunDir;
  if (::mkdir(path, kRunDirMode) < 0 && errno != EEXIST) return os_error_text(errno);
  // Opened without following a link, so the checks and the mode change
  // below apply to what stands at the path itself.
  UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return os_error_text(errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) < 0) return os_error_text(errno);
  if (st.st_uid != 0) return "属主是 uid " + std::to_string(st.st_uid) + ",不是 root";
  if ((st.st_mode & 07777) != kRunDirMode && ::fchmod(dir.get(), kRunDirMode) < 0) {
    return os_error_text(errno);
  }
  return std::nullopt;
}

}  // namespace corvex::helper
