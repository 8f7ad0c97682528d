/*
 * Starts a child through spawn_process and keeps its pid until one waitpid collects it. `pid_`
 * doubles as the mark of ownership: both the move constructor and `wait` leave -1 behind, so a
 * moved-from or already waited handle has nothing to reap and its destructor returns at once.
 */
#include "client/common/command_process.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/io.h"
#include "base/spawn.h"

namespace corvex {
namespace {}  // namespace

CommandProcess::CommandProcess(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

CommandProcess::CommandProcess(CommandProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

CommandProcess::~CommandProcess() { (void)wait(); }

Result<CommandProcess> CommandProcess::start(const std::vector<std::string>& argv, Output output,
                                             UniqueFd input, Group group) {
  Pipe out, err;
  if (output == Output::kPipe) {
    // If a later step fails, the pipe ends opened so far close when `out` and `err` leave scope.
    if (const int failed = make_pipe(out)) return Error{os_error_text(failed)};
    if (const int failed = make_pipe(err)) return Error{os_error_text(failed)};
  }
  SpawnOptions options;
  options.input = input.get();
  options.output = out.write.get();
  options.errors = err.write.get();
  options.own_group = group == Group::kOwn;
  SpawnedProcess spawned;
  if (const int failed = spawn_process(argv, options, spawned)) {
    return Error{os_error_text(failed)};
  }
  // The write ends close here, so the read ends see the end of the stream
  // once the child and whatever it started have let go of them.
  return CommandProcess(spawned.pid, std::move(out.read), std::move(err.read));
}

Result<int> CommandProcess::wait() {
  if (pid_ < 0) return Error{"the process was reaped already"};
  // Given up before the wait, so a failed waitpid is not tried again by the destructor. The loop
  // below, which repeats after a signal, uses the local copy.
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{os_error_text(errno)};
  }
  return status;
}

}  // namespace corvex
