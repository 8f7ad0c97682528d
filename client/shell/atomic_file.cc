#include "client/shell/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/io.h"
#include "base/unique_fd.h"

namespace corvex {
namespace {

// A name no other writer picks: a hidden sibling with a random suffix, so
// that two processes saving at once never share a temporary file.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  return file.parent_path() / ("." + file.filename().string() + "." + hex + ".tmp");
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& requested, std::string_view content) {
  if (sodium_init() < 0) return Error{"libsodium cannot be initialised"};

  std::filesystem::path file = requested;
  std::error_code ec;
  if (std::filesystem::is_symlink(requested, ec)) {
    auto target = std::filesystem::canonical(requested, ec);
    if (!ec) file = std::move(target);
  }

  // Open as a plain write would (0666 before the mask), then take over the
  // bits of the file being replaced, which a truncating write would keep.
  const auto temporary = temporary_sibling(file);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return Error{os_error_text(errno)};

  auto fail = [&](int err) -> Status {
    (void)::unlink(temporary.c_str());  // nothing more can be done about a leftover
    return Error{os_error_text(err)};
  };

  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (const int err = write_all(fd.get(), content); err != 0) return fail(err);
  // Without this the rename may reach the disk before the data, and a crash
  // would leave an empty file where the old one was.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  return ok_status();
}

}  // namespace corvex
