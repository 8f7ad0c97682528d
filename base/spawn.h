// The one way both programs start a child process, and the pidfd calls that
// go with it.
//
// The child is made with fork(2) and runs nothing but system calls until it
// execs, so the parent may have threads. It gets exactly the argument list
// given (no shell), an empty signal mask and the default disposition for
// every signal, glibc's two internal ones included: posix_spawn cannot do
// that (its POSIX_SPAWN_SETSIGDEF set cannot hold them, and it leaves them
// ignored in the child, which an exec keeps), which is why this forks. It
// keeps no descriptor but its three standard streams: every other one is
// closed at the exec whatever its close-on-exec flag, since libraries open
// descriptors without it. A failed exec reports its errno back through a
// close-on-exec pipe, so the call returns only once the program runs (or
// could not be started): a process group asked for exists by then.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace corvex {

struct SpawnOptions {
  // The child's environment, entries of the form "NAME=value"; nothing: this
  // process's own.
  std::optional<std::vector<std::string>> environment;
  // Descriptors that become the child's standard input, output and error
  // (the caller keeps its own); -1 leaves that stream inherited.
  int input = -1;
  int output = -1;
  int errors = -1;
  // The child leads a process group of its own, whose id is its process id,
  // so that whatever it starts can be signalled along with it; otherwise it
  // stays in this process's group.
  bool own_group = false;
  // The child leads a session of its own (setsid(2)), and with it a process
  // group whose id is its process id, without a controlling terminal: nothing
  // it starts can open this process's terminal through /dev/tty or be
  // stopped by its job control. Implies own_group.
  bool new_session = false;
  // The child's umask; nothing: this process's.
  std::optional<mode_t> umask;
  // Opens a pidfd on the child before anything could reap it.
  bool pidfd = false;
};

// A pipe for a child's standard stream.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Makes `pipe` with both ends close-on-exec, and `flags` (O_NONBLOCK) on
// both. Returns 0 or the errno of the failure.
int make_pipe(Pipe& pipe, int flags = 0);

// A started child. The caller must reap `pid`.
struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd pidfd;  // with SpawnOptions::pidfd
};

// Starts argv[0]: the file itself when it holds a "/", otherwise the first
// usable one on this process's PATH (or "/bin:/usr/bin" when PATH is unset;
// an empty entry is the working directory), as execvp(3) looks. Returns 0
// with `process` filled, or the errno of the failure (ENOENT when no
// candidate exists, EACCES when one exists but may not run, the errno of a
// failed exec otherwise); on failure nothing is left running or open.
int spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                  SpawnedProcess& process);

// pidfd_open(2) and pidfd_send_signal(2), straight to the kernel: the glibc
// of Debian 12 declares its wrappers without C linkage, so C++ code cannot
// link against them. Both return -1 and set errno on failure.
int open_pidfd(pid_t pid);
int signal_pidfd(int pidfd, int sig);

// Waits for `pid` to exit, retrying when interrupted; the status is not used.
void reap(pid_t pid);

}  // namespace corvex
