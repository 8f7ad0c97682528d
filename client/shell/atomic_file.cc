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

namespace {

// A file that could not be created in its folder, said in words: the
// folder by name, and the system's reason only where it tells something.
// "No such file or directory" for a folder that exists (/proc takes no new
// files) would point at the wrong thing.
Error not_created(const std::filesystem::path& file, int err) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  const bool folder_there = std::filesystem::is_directory(folder, ec);
  std::string text = "无法在 " + folder.string() + " 中创建文件";
  if (err == ENOENT && !folder_there) return Error{text + ": 文件夹不存在"};
  if (err != ENOENT) text += ": " + os_error_text(err);
  return Error{text};
}

// Writes `content` to the fresh file `fd` of `path`, which goes again on a failure.
Status fill_new_file(UniqueFd fd, const std::filesystem::path& path, std::string_view content) {
  int err = write_all(fd.get(), content);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) return ok_status();
  (void)::unlink(path.c_str());  // nothing more can be done about a leftover
  return Error{os_error_text(err)};
}

}  // namespace

Status write_private_file(const std::filesystem::path& file, std::string_view content) {
  constexpr int kFresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL refuses whatever is there already, a link (dangling or not)
  // included, so the kernel never resolves one on this user's behalf.
  UniqueFd fd(::open(file.c_str(), kFresh, 0600));
  if (fd) return fill_new_file(std::move(fd), file, content);
  if (errno != EEXIST) return not_created(file, errno);

  struct stat existing {};
  if (::lstat(file.c_str(), &existing) != 0) return Error{os_error_text(errno)};
  if (S_ISLNK(existing.st_mode)) {
    return Error{file.string() + " 是符号链接,为安全起见不经由它写入"};
  }
  if (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid()) {
    return Error{file.string() + " 已存在,且不是你自己的普通文件,为安全起见不覆盖"};
  }
  // A rename replaces the name, not what it points at: should the entry
  // have been swapped for a link since it was looked at, the link goes and
  // its target stays untouched.
  if (sodium_init() < 0) return Error{"libsodium cannot be initialised"};
  const auto temporary = temporary_sibling(file);
  UniqueFd replacement(::open(temporary.c_str(), kFresh, 0600));
  if (!replacement) return not_created(file, errno);
  if (Status written = fill_new_file(std::move(replacement), temporary, content); !written) {
    return written;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temporary.c_str());
    return Error{os_error_text(err)};
  }
  return ok_status();
}

}  // namespace corvex
