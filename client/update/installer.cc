#include "client/update/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/io.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "client/common/command_process.h"
#include "client/common/utf8.h"

extern char** environ;

namespace corvex {
namespace {

// This process's environment with `added` set on top.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> environment = added;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(added.begin(), added.end(),
                                      [&](const std::string& a) { return a.starts_with(name); });
    if (!replaced) environment.emplace_back(text);
  }
  return environment;
}

// The started tool, which leads its own session and so its own process
// group. Reaped in one place, `reap`; until then its id, and so its group's,
// cannot be taken by another process, so signalling the group is safe. Left
// unreaped on an early return, the whole group is killed and the tool reaped.
class ToolProcess {
 public:
  ToolProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pid_ < 0) return;
    signal_group(SIGKILL);
    corvex::reap(pid_);
  }

  int pidfd() const { return pidfd_.get(); }
  void signal_group(int sig) const { (void)::kill(-pid_, sig); }

  Result<int> reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Error{os_error_text(errno)};
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

// One read from a pipe that poll found ready. False at its end or on a read
// error, after which it is closed; a sink that refuses the piece sets `refused`.
bool read_into(UniqueFd& pipe, const std::function<bool(std::string_view)>& sink, bool& refused) {
  char buffer[8192];
  ssize_t n;
  do {
    n = ::read(pipe.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    pipe.reset();
    return false;
  }
  if (sink && !sink(std::string_view(buffer, static_cast<std::size_t>(n)))) refused = true;
  return true;
}

}  // namespace

Result<int> run_to_completion(const std::vector<std::string>& argv) {
  auto process = CommandProcess::start(argv, CommandProcess::Output::kInherit);
  if (!process) return Error{process.error()};
  return process->wait();
}

Result<PackageToolEnd> run_package_tool(const PackageToolRun& run) {
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return Error{"/dev/null: " + os_error_text(errno)};
  Pipe out, err;
  if (const int failed = make_pipe(out)) return Error{os_error_text(failed)};
  if (const int failed = make_pipe(err)) return Error{os_error_text(failed)};
  SpawnOptions options;
  options.environment = environment_with(run.environment);
  options.input = null.get();
  options.output = out.write.get();
  options.errors = err.write.get();
  options.new_session = true;
  options.pidfd = true;
  SpawnedProcess spawned;
  if (const int failed = spawn_process(run.argv, options, spawned)) {
    return Error{os_error_text(failed)};
  }
  ToolProcess tool(spawned.pid, std::move(spawned.pidfd));
  // Only the tool's copies of the write ends remain, so the pipes end when it
  // and whatever it started have let go of them.
  out.write.reset();
  err.write.reset();

  UniqueFd* const pipes[2] = {&out.read, &err.read};
  const std::function<bool(std::string_view)>* const sinks[2] = {&run.on_output, &run.on_errors};
  PackageToolEnd end;
  auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  bool killed = false;
  bool exited = false;
  while (!exited) {
    pollfd fds[3] = {
        {tool.pidfd(), POLLIN, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, killed ? -1 : poll_timeout_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error{os_error_text(errno)};
    if (ready == 0) {
      // First the polite request, which lets dpkg finish the step it is in,
      // then the end.
      if (!end.timed_out) {
        end.timed_out = true;
        tool.signal_group(SIGTERM);
        deadline = std::chrono::steady_clock::now() + run.kill_after;
      } else {
        tool.signal_group(SIGKILL);
        killed = true;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].fd < 0 || fds[i + 1].revents == 0) continue;
      bool refused = false;
      (void)read_into(*pipes[i], *sinks[i], refused);
      if (refused) {
        end.stopped = true;
        tool.signal_group(SIGKILL);
        killed = true;
        out.read.reset();
        err.read.reset();
      }
    }
    exited = fds[0].revents != 0;
  }

  // What the tool wrote before it ended is in the pipes already. A process
  // it left behind that still holds them is not waited for, nor read from
  // past the time limit.
  for (int i = 0; i < 2; ++i) {
    bool refused = false;
    while (*pipes[i] && !refused && std::chrono::steady_clock::now() < deadline) {
      pollfd fd = {pipes[i]->get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !read_into(*pipes[i], *sinks[i], refused)) break;
    }
    end.stopped = end.stopped || refused;
  }

  const auto status = tool.reap();
  if (!status) return Error{status.error()};
  end.status = *status;
  return end;
}

Result<std::string> command_output(const std::vector<std::string>& argv, std::size_t limit) {
  std::string output;
  PackageToolRun run;
  run.argv = argv;
  run.on_output = [&](std::string_view piece) {
    if (piece.size() > limit - output.size()) return false;
    output.append(piece);
    return true;
  };
  // Standard error goes unread into a pipe rather than to this process's
  // own: what the command says about a failure is its business.
  const auto end = run_package_tool(run);
  if (!end) return Error{argv[0] + ": " + end.error()};
  if (end->stopped) return Error{argv[0] + ": 输出过长"};
  if (end->timed_out) return Error{argv[0] + ": 超时未结束"};
  const int status = end->status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{argv[0] + ": 退出状态 " +
                 (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                    : "信号 " + std::to_string(WTERMSIG(status)))};
  }
  return output;
}

LineRelay::LineRelay(std::function<void(std::string_view)> sink, std::size_t max_line)
    : sink_(std::move(sink)), max_line_(max_line) {}

void LineRelay::feed(std::string_view bytes) {
  for (;;) {
    const std::size_t room = max_line_ - pending_.size();
    const std::size_t line_feed = bytes.find('\n');
    if (line_feed != std::string_view::npos && line_feed <= room) {
      pending_.append(bytes.substr(0, line_feed));
      bytes.remove_prefix(line_feed + 1);
      // A terminal's line end (apt-get relays dpkg's pseudo-terminal) is one line end.
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      sink_(escape_control_characters(pending_));
      pending_.clear();
      continue;
    }
    if (bytes.size() <= room) {
      pending_.append(bytes);
      return;
    }
    pending_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    sink_(escape_control_characters(pending_));
    pending_.clear();
  }
}

void LineRelay::finish() {
  if (pending_.empty()) return;
  sink_(escape_control_characters(pending_));
  pending_.clear();
}

}  // namespace corvex
