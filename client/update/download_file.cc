#include "client/update/download_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/common/environment.h"

namespace corvex {

namespace {

// A new file (never an existing one, never through a link) holding `bytes`;
// the errno of the failure otherwise.
int write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  if (const int err = write_all(fd.get(), bytes); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

}  // namespace

Result<DownloadFile> DownloadFile::create(const std::filesystem::path& parent,
                                          std::string_view name, std::string_view bytes) {
  std::string templ = (parent / "corvex-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return Error{os_error_text(errno)};
  // Owned from here on, so every failure below removes what exists so far.
  DownloadFile download(templ, std::filesystem::path(templ) / std::string(name));
  if (const int err = write_new_file(download.file_, bytes); err != 0)
    return Error{os_error_text(err)};
  return download;
}

Result<std::string> DownloadFile::add(std::string_view name, std::string_view bytes) {
  std::filesystem::path path = directory_ / std::string(name);
  more_.push_back(path);  // removed with the rest, whatever was written
  if (const int err = write_new_file(path, bytes); err != 0) return Error{os_error_text(err)};
  return path.string();
}

DownloadFile::DownloadFile(std::filesystem::path directory, std::filesystem::path file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      file_(std::exchange(other.file_, {})),
      more_(std::exchange(other.more_, {})) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::exchange(other.directory_, {});
    file_ = std::exchange(other.file_, {});
    more_ = std::exchange(other.more_, {});
  }
  return *this;
}

DownloadFile::~DownloadFile() { remove(); }

void DownloadFile::remove() noexcept {
  if (directory_.empty()) return;
  // Failures are ignored: the directory is private and there is nobody to tell.
  (void)::unlink(file_.c_str());
  for (const auto& file : more_) (void)::unlink(file.c_str());
  more_.clear();
  (void)::rmdir(directory_.c_str());
  directory_.clear();
}

std::filesystem::path download_parent_directory() {
  return read_environment("TMPDIR", EnvValue::kNonEmptyBytes).value_or("/tmp");
}

}  // namespace corvex
