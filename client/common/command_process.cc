#include "client/common/command_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "protocol/io.h"

extern char** environ;

namespace corvex {
namespace {

struct SpawnAttrDeleter {
  void operator()(posix_spawnattr_t* attr) const { posix_spawnattr_destroy(attr); }
};
struct SpawnActionsDeleter {
  void operator()(posix_spawn_file_actions_t* actions) const { posix_spawn_file_actions_destroy(actions); }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

CommandProcess::CommandProcess(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

CommandProcess::CommandProcess(CommandProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

CommandProcess::~CommandProcess() { (void)wait(); }

Result<CommandProcess> CommandProcess::start(const std::vector<std::string>& argv, Output output,
                                             UniqueFd input, Group group) {
  if (argv.empty()) return Error{os_error_text(EINVAL)};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr_storage;
  if (const int err = posix_spawnattr_init(&attr_storage)) return Error{os_error_text(err)};
  const std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter> attr(&attr_storage);
  // The caller is a worker thread of a program that may block or ignore
  // signals; the command should see neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == Group::Own) {
    posix_spawnattr_setpgroup(attr.get(), 0);  // a new group, led by the child
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr.get(), flags);

  posix_spawn_file_actions_t actions_storage;
  if (const int err = posix_spawn_file_actions_init(&actions_storage)) return Error{os_error_text(err)};
  const std::unique_ptr<posix_spawn_file_actions_t, SpawnActionsDeleter> actions(&actions_storage);

  if (input) posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
  Pipe out, err;
  if (output == Output::Pipe) {
    auto made_out = make_pipe();
    if (!made_out) return Error{made_out.error()};
    auto made_err = make_pipe();
    if (!made_err) return Error{made_err.error()};
    out = std::move(*made_out);
    err = std::move(*made_err);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  }
  // Libraries of the desktop open descriptors without close-on-exec; none
  // of them belongs in a root process.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  pid_t pid = -1;
  if (const int failed = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)) {
    return Error{os_error_text(failed)};
  }
  // The write ends close here, so the read ends see the end of the stream
  // once the child and whatever it started have let go of them.
  return CommandProcess(pid, std::move(out.read), std::move(err.read));
}

Result<int> CommandProcess::wait() {
  if (pid_ < 0) return Error{"the process was reaped already"};
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{os_error_text(errno)};
  }
  return status;
}

}  // namespace corvex
