// A command run by the client (the direct tunnel's `pkexec` commands, the
// package installer), as one owned child process.
//
// The child is started as base/spawn.h starts every child (no shell,
// default signal dispositions, no descriptor but its three standard ones),
// with this process's environment. Standard input is inherited or a
// descriptor the caller hands over; standard output and standard error are
// either inherited or pipes whose read ends the caller takes. The child stays
// in this process's process group or leads one of its own, whose id is its
// process id, so that whatever it starts can be signalled along with it.
//
// The child is reaped in one place, `wait`; a handle dropped without it
// waits in its destructor, so no child is ever left unreaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvex {

class CommandProcess {
 public:
  enum class Output { kInherit, kPipe };
  enum class Group { kInherit, kOwn };

  // Starts argv[0], looked up on PATH. `input`, when open, becomes the
  // child's standard input (and is closed here). The error is the system's text.
  static Result<CommandProcess> start(const std::vector<std::string>& argv, Output output,
                                      UniqueFd input = UniqueFd(), Group group = Group::kInherit);

  CommandProcess(CommandProcess&& other) noexcept;
  CommandProcess& operator=(CommandProcess&&) = delete;
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;
  ~CommandProcess();

  // -1 once reaped.
  pid_t pid() const { return pid_; }

  // The read ends of the output pipes (empty with Output::kInherit, or once taken).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Blocks until the child has exited and reaps it. The value is its wait
  // status (as from waitpid); the error is the system's text when it could
  // not be waited for, or says that it was reaped already. Either way the
  // child counts as gone afterwards.
  Result<int> wait();

 private:
  CommandProcess(pid_t pid, UniqueFd out, UniqueFd err);

  pid_t pid_ = -1;  // -1 once reaped or moved from
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace corvex
