#include "client/update/installer.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "protocol/io.h"

extern char** environ;

namespace corvex {
namespace {

struct SpawnAttrDeleter {
  void operator()(posix_spawnattr_t* attr) const { posix_spawnattr_destroy(attr); }
};
using SpawnAttr = std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter>;

}  // namespace

Result<int> run_to_completion(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{os_error_text(EINVAL)};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t storage;
  if (const int err = posix_spawnattr_init(&storage); err != 0) return Error{os_error_text(err)};
  const SpawnAttr attr(&storage);
  // The caller may be a thread with signals blocked or a process ignoring
  // SIGPIPE; the installer should not inherit either.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (const int err = posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ); err != 0) {
    return Error{os_error_text(err)};
  }
  // The child is reaped here and nowhere else; nothing between the spawn and
  // this loop can fail.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{os_error_text(errno)};
  }
  return status;
}

}  // namespace corvex
