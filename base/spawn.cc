#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace corvex {
namespace {

// The candidates for `program` in the order execvp tries them.
std::vector<std::string> candidate_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the working directory.
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

// Null-terminated pointers into `texts`, which must outlive them.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The kernel's sigaction layout; glibc's own call refuses the signals it
// keeps for itself, and those must be reset too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// What the forked child needs, all prepared before the fork: after it the
// child may not allocate.
struct ChildPlan {
  char* const* argv;
  char* const* paths;
  char* const* envp;
  int streams[3];  // the descriptors for 0, 1 and 2; -1 to inherit
  bool own_group;
  bool new_session;
  bool set_umask;
  mode_t umask;
  int report;
};

// Runs in the forked child of a threaded process: system calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  if (plan.set_umask) ::umask(plan.umask);
  const unsigned long no_signals = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  const KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    // Fails only for KILL, STOP.
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }

  int err = 0;
  // setsid makes the group too; after a setpgid it would fail (EPERM).
  if (plan.new_session) {
    if (::setsid() < 0) err = errno;
  } else if (plan.own_group && ::setpgid(0, 0) != 0) {
    err = errno;
  }
  // dup2 onto itself would keep close-on-exec, hence the explicit clear.
  for (int target = 0; err == 0 && target < 3; ++target) {
    const int fd = plan.streams[target];
    if (fd < 0) continue;
    if ((fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target)) < 0) err = errno;
  }
  // Marked rather than closed, so that the report pipe stays open until the
  // exec succeeds.
  if (err == 0) (void)::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

  // As execvp: a missing candidate moves on, a refused one is remembered.
  bool refused = false;
  for (char* const* path = plan.paths; err == 0 && *path; ++path) {
    ::execve(*path, plan.argv, plan.envp);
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
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

int make_pipe(Pipe& pipe, int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

int spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                  SpawnedProcess& process) {
  if (argv.empty()) return EINVAL;
  Pipe report;
  if (const int err = make_pipe(report)) return err;

  std::vector<std::string> args = argv;
  const std::vector<char*> arg_pointers = pointers_to(args);
  std::vector<std::string> candidates = candidate_paths(argv[0]);
  const std::vector<char*> path_pointers = pointers_to(candidates);
  std::vector<std::string> environment;
  std::vector<char*> env_pointers;
  if (options.environment) {
    environment = *options.environment;
    env_pointers = pointers_to(environment);
  }
  const ChildPlan plan{
      .argv = arg_pointers.data(),
      .paths = path_pointers.data(),
      .envp = options.environment ? env_pointers.data() : environ,
      .streams = {options.input, options.output, options.errors},
      .own_group = options.own_group,
      .new_session = options.new_session,
      .set_umask = options.umask.has_value(),
      .umask = options.umask.value_or(0),
      .report = report.write.get(),
  };

  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) exec_child(plan);

  // Nothing can reap the child before this, so the pidfd is on the right
  // process.
  UniqueFd pidfd;
  if (options.pidfd) {
    pidfd.reset(open_pidfd(pid));
    if (!pidfd) {
      const int err = errno;
      (void)::kill(pid, SIGKILL);  // not reaped yet, so the id is still the child's
      reap(pid);
      return err;
    }
  }

  // The report pipe closes at a successful exec; otherwise it carries errno.
  report.write.reset();
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    reap(pid);
    return exec_error;
  }

  process.pid = pid;
  process.pidfd = std::move(pidfd);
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

}  // namespace corvex
