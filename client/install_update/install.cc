#include "client/install_update/install.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/update/download_file.h"
#include "client/update/installer.h"
#include "client/update/package_check.h"
#include "client/update/updater.h"
#include "client/update/version.h"
#include "config/organisation_config.h"

namespace corvex {
namespace {

// One relayed line onto this program's own stream, which belongs to the
// caller: a reader that stops reading must not hold up apt-get (and with it
// dpkg's lock) beyond its time limit, so a stream that takes no line within
// a second is given up, and its later lines are dropped. A line fits a
// pipe's free page in one write.
class CallerStream {
 public:
  CallerStream(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  void write_line(std::string_view line) {
    if (stalled_) return;
    std::string text = prefix_ + std::string(line.substr(0, kMaxLine)) + "\n";
    pollfd ready = {fd_, POLLOUT, 0};
    while (::poll(&ready, 1, 1000) < 0 && errno == EINTR) {
    }
    stalled_ = (ready.revents & POLLOUT) == 0 || write_all(fd_, text) != 0;
  }

 private:
  static constexpr std::size_t kMaxLine = 3500;
  int fd_;
  std::string prefix_;
  bool stalled_ = false;
};

// apt-get's run: nothing of the caller's reaches it (installer.h), and dpkg
// answers its conffile question itself, keeping the administrator's file
// and leaving the package's beside it as *.dpkg-dist.
Status run_apt_install(const std::filesystem::path& package) {
  CallerStream out(STDOUT_FILENO, "[apt-get] ");
  CallerStream errors(STDERR_FILENO, "[apt-get] ");
  LineRelay out_lines([&](std::string_view line) { out.write_line(line); });
  LineRelay error_lines([&](std::string_view line) { errors.write_line(line); });
  PackageToolRun run;
  run.argv = {kAptGet,
              "-o",
              "Dpkg::Options::=--force-confdef",
              "-o",
              "Dpkg::Options::=--force-confold",
              "install",
              "-y",
              package.string()};
  run.environment = {"DEBIAN_FRONTEND=noninteractive"};
  run.time_limit = kInstallTimeLimit;
  run.on_output = [&](std::string_view piece) {
    out_lines.feed(piece);
    return true;
  };
  run.on_errors = [&](std::string_view piece) {
    error_lines.feed(piece);
    return true;
  };
  const auto end = run_package_tool(run);
  out_lines.finish();
  error_lines.finish();
  if (!end) return Error{"安装启动失败: " + end.error()};
  if (end->timed_out) return Error{"安装超时(apt-get 超过 10 分钟未结束),已终止"};
  if (!WIFEXITED(end->status) || WEXITSTATUS(end->status) != 0) {
    return Error{"安装失败(apt 退出非 0)"};
  }
  return ok_status();
}

}  // namespace

Result<std::string> read_untrusted_file(const char* path, std::size_t limit) {
  const UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Error{std::string(path) + ": " + os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{std::string(path) + ": " + os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{std::string(path) + ": 不是普通文件"};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::string(path) + ": " + os_error_text(errno)};
    if (n == 0) return bytes;
    // Checked while reading: the file may grow after fstat.
    if (static_cast<std::size_t>(n) > limit - bytes.size())
      return Error{std::string(path) + ": 文件过大"};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Status prepare_root_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{dir.string() + ": " + os_error_text(errno)};
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error{dir.string() + ": " + os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{dir.string() + ": " + os_error_text(errno)};
  // Its parent is root's alone, so only root can have made it; a directory
  // of anybody else's is not used.
  if (st.st_uid != 0) return Error{dir.string() + ": 不属于 root"};
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Error{dir.string() + ": " + os_error_text(errno)};
  }
  return ok_status();
}

Status install_update(const char* package_path, const char* signature_path,
                      std::string_view public_key) {
  // Whoever asks: a machine whose organisation brings Corvex through its own
  // repository (managed) or its system updates (notify) takes no release
  // from elsewhere, not even a signed one.
  if (config::read_organisation_config().policy.update_policy() != config::UpdatePolicy::kSelf) {
    return Error{kUpdatesManagedText};
  }

  const auto package = read_untrusted_file(package_path, Updater::kMaxPackageBytes);
  if (!package) return Error{package.error()};
  const auto signature = read_untrusted_file(signature_path, kMaxSignatureBytes);
  if (!signature) return Error{signature.error()};

  // From here on only the copies count; the user's files are not looked at again.
  if (auto ready = prepare_root_directory(kInstallCacheDir); !ready) return ready;
  auto copy = DownloadFile::create(kInstallCacheDir, Updater::kDownloadName, *package);
  if (!copy) return Error{copy.error()};
  if (const auto added = copy->add(Updater::kSignatureName, *signature); !added)
    return Error{added.error()};

  // The bytes checked are the bytes in root's copy: nothing but root can
  // have changed them since they were written there.
  const auto comment = verify_signed_package(public_key, *signature, *package);
  if (!comment) return Error{comment.error()};
  const auto release = parse_release_comment(*comment);
  if (!release) return Error{"签名未写明所属版本(" + *comment + "),拒绝安装"};
  if (auto fields = check_package_fields(copy->path(), release->version); !fields) return fields;

  // Only forward: an older release, signed as it is, may have faults fixed since.
  const auto installed = installed_corvex_version(default_installed_query());
  if (!installed) return Error{"本机软件包数据库中没有已安装的 corvex,拒绝安装"};
  if (!is_newer_version(release->version, *installed)) {
    return Error{"版本 " + release->version + " 不比已安装的 " + *installed + " 新,拒绝安装"};
  }

  return run_apt_install(copy->path());
}

}  // namespace corvex
