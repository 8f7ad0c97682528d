#include "client/update/installer.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "client/common/command_process.h"

namespace corvex {

Result<int> run_to_completion(const std::vector<std::string>& argv) {
  auto process = CommandProcess::start(argv, CommandProcess::Output::kInherit);
  if (!process) return Error{process.error()};
  return process->wait();
}

Result<std::string> command_output(const std::vector<std::string>& argv, std::size_t limit) {
  auto process = CommandProcess::start(argv, CommandProcess::Output::kPipe);
  if (!process) return Error{argv[0] + ": " + process.error()};
  // Both pipes are read to their end, standard error only to be dropped:
  // what the command says about a failure is its business, and a pipe left
  // unread or closed early would stall or kill it.
  UniqueFd pipes[2] = {process->take_stdout(), process->take_stderr()};
  std::string output;
  char buffer[4096];
  while (pipes[0] || pipes[1]) {
    pollfd fds[2] = {{pipes[0].get(), POLLIN, 0}, {pipes[1].get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error{argv[0] + ": " + os_error_text(errno)};
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{argv[0] + ": " + os_error_text(errno)};
      if (n == 0) {
        pipes[i].reset();
      } else if (i == 0) {
        if (static_cast<std::size_t>(n) > limit - output.size())
          return Error{argv[0] + ": 输出过长"};
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  const auto status = process->wait();
  if (!status) return Error{argv[0] + ": " + status.error()};
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error{argv[0] + ": 退出状态 " +
                 (WIFEXITED(*status) ? std::to_string(WEXITSTATUS(*status))
                                     : "信号 " + std::to_string(WTERMSIG(*status)))};
  }
  return output;
}

}  // namespace corvex
