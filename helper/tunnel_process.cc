#include "helper/tunnel_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"

extern char** environ;

namespace corvex::helper {
namespace {

// The search path as execvp reads it, with its default when PATH is unset.
std::vector<std::string> candidate_paths() {
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the working directory.
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + kTunnelProgram);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

// The helper's environment with the certificate authorities taken away.
std::vector<std::string> pinned_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    const bool replaced = std::any_of(
        std::begin(protocol::kPinOnlyEnvironment), std::end(protocol::kPinOnlyEnvironment),
        [&](std::string_view pin) { return text.starts_with(pin.substr(0, pin.find('=') + 1)); });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto pin : protocol::kPinOnlyEnvironment) entries.emplace_back(pin);
  return entries;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// The kernel's sigaction layout; glibc's own call refuses the signals it
// keeps for itself, and those must be reset too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Runs in the forked child of a threaded process: system calls only.
[[noreturn]] void exec_child(int output, int errors, int report, char* const argv[],
                             char* const* paths, char* const* envp) {
  ::umask(022);
  const unsigned long no_signals = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  const KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);  // fails only for KILL, STOP
  }

  // dup2 onto itself would keep close-on-exec, hence the explicit clear.
  const auto install = [](int fd, int target) {
    return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
  };
  int err = 0;
  if (install(output, STDOUT_FILENO) < 0 || install(errors, STDERR_FILENO) < 0) err = errno;
  // Every descriptor of the helper is close-on-exec already; this also
  // catches any that a library opened without the flag.
  if (err == 0) (void)::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

  // As execvp: a missing candidate moves on, a refused one is remembered.
  bool refused = false;
  for (char* const* path = paths; err == 0 && *path; ++path) {
    ::execve(*path, argv, envp);
    switch (errno) {
      case EACCES:
        refused = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        err = errno;
    }
  }
  if (err == 0) err = refused ? EACCES : ENOENT;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

int spawn_tunnel_program(const std::string& realm, TunnelProcess& process) {
  UniqueFd out_read, out_write, err_read, err_write, report_read, report_write;
  if (int err = make_pipe(out_read, out_write)) return err;
  if (int err = make_pipe(err_read, err_write)) return err;
  if (int err = make_pipe(report_read, report_write)) return err;

  // Everything the child needs is prepared here; after fork it may not
  // allocate.
  std::string program = kTunnelProgram, config_flag = "-c", config = protocol::kConfPath,
              realm_flag = "--realm", realm_arg = realm;
  char* argv[] = {program.data(), config_flag.data(), config.data(), realm_flag.data(),
                  realm_arg.data(), nullptr};
  std::vector<std::string> candidates = candidate_paths();
  std::vector<char*> paths;
  for (auto& c : candidates) paths.push_back(c.data());
  paths.push_back(nullptr);
  std::vector<std::string> environment = pinned_environment();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    exec_child(out_write.get(), err_write.get(), report_write.get(), argv, paths.data(), envp.data());
  }
  // Nothing can reap the child before this, so the pidfd is on the right
  // process. Without one the tunnel could only be signalled by id: refuse.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int err = errno;
    (void)::kill(pid, SIGKILL);  // not reaped yet, so the id is still the child's
    reap(pid);
    return err;
  }

  // The report pipe closes at a successful exec; otherwise it carries errno.
  report_write.reset();
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    reap(pid);
    return exec_error;
  }

  process.pid = pid;
  process.pidfd = std::move(pidfd);
  process.output = std::move(out_read);
  process.errors = std::move(err_read);
  return 0;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvex::helper
