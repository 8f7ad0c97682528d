#include "client/update/download_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "client/common/environment.h"
#include "protocol/io.h"
#include "protocol/unique_fd.h"

namespace corvex {

Result<DownloadFile> DownloadFile::create(const std::filesystem::path& parent, std::string_view name,
                                          std::string_view bytes) {
  std::string templ = (parent / "corvex-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return Error{os_error_text(errno)};
  // Owned from here on, so every failure below removes what exists so far.
  DownloadFile download(templ, std::filesystem::path(templ) / std::string(name));

  const UniqueFd fd(::open(download.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
  if (!fd) return Error{os_error_text(errno)};
  if (const int err = write_all(fd.get(), bytes); err != 0) return Error{os_error_text(err)};
  if (::fsync(fd.get()) != 0) return Error{os_error_text(errno)};
  return download;
}

DownloadFile::DownloadFile(std::filesystem::path directory, std::filesystem::path file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), file_(std::exchange(other.file_, {})) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::exchange(other.directory_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

DownloadFile::~DownloadFile() { remove(); }

void DownloadFile::remove() noexcept {
  if (directory_.empty()) return;
  // Failures are ignored: the directory is private and there is nobody to tell.
  (void)::unlink(file_.c_str());
  (void)::rmdir(directory_.c_str());
  directory_.clear();
}

std::filesystem::path download_parent_directory() {
  return read_environment("TMPDIR", EnvValue::kNonEmptyBytes).value_or("/tmp");
}

}  // namespace corvex
