#include "helper/tunnel_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/messages.h"

extern char** environ;

namespace corvex::helper {
namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) (void)::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) (void)::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

}  // namespace

int spawn_tunnel_program(const std::string& realm, TunnelProcess& process) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (int err = make_pipe(out_read, out_write)) return err;
  if (int err = make_pipe(err_read, err_write)) return err;

  SpawnFileActions actions;
  if (!actions.ok()) return ENOMEM;
  int err = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  // Every descriptor of the helper is close-on-exec already; this also
  // catches any that a library opened without the flag.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (err != 0) return err;

  SpawnAttributes attr;
  if (!attr.ok()) return ENOMEM;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  err = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (err == 0) err = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err != 0) return err;

  std::string program = kTunnelProgram, config_flag = "-c", config = protocol::kConfPath,
              realm_flag = "--realm", realm_arg = realm;
  char* argv[] = {program.data(), config_flag.data(), config.data(), realm_flag.data(),
                  realm_arg.data(), nullptr};
  pid_t pid = -1;
  err = ::posix_spawnp(&pid, kTunnelProgram, actions.get(), attr.get(), argv, environ);
  if (err != 0) return err;

  process.pid = pid;
  process.output = std::move(out_read);
  process.errors = std::move(err_read);
  return 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvex::helper
