/*
 * Starts programs as child processes with their standard output on a pipe, and reads that pipe in
 * the parent. spawn() does the fork and exec for both users: ServerProcess keeps the child running
 * and picks lines out of its output until the destructor ends it, while run_program() collects all
 * output and then checks the exit status. Both look the program up with find_program() before the
 * fork, so a missing program throws in the parent.
 */
#include "tests/support/http_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace corvex::test {
namespace {

// Everything the child needs is prepared before fork, so that between fork
// and exec it only makes system calls (the test may have threads).
struct Launch {
  std::string path;
  std::vector<std::string> args;
  // Points into the strings of args, so args must stay unchanged from the moment spawn() fills
  // this until the exec.
  std::vector<char*> argv;
  std::string cwd;
};

// Returns in the parent only, with the child's pid or -1 when fork fails. The child either becomes
// the program or exits with 127, so it never runs the test's own code or destructors.
pid_t spawn(Launch& launch, int out_fd) {
  for (auto& arg : launch.args) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child. A test that crashes must not leave its servers running.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, its death signal would never come; a changed
  // parent pid reveals that case.
  if (::getppid() != parent) ::_exit(127);
  // The copy made by dup2 does not inherit close-on-exec, so standard output survives the exec
  // while the original pipe descriptors close.
  if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(127);
  ::execv(launch.path.c_str(), launch.argv.data());
  ::_exit(127);
}

// Retries when a signal interrupts the wait. The -1 for other errors does not count as a normal
// exit in WIFEXITED, so run_program() treats it as a failure.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty PATH entry means the current directory: "/a::/b" tries "/a", "." and "/b" in turn.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("program not found on PATH: " + std::string(name));
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd) {
  Launch launch{find_program(argv.at(0)), argv, {}, cwd.string()};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  out_.reset(fds[0]);
  // Closes when the constructor ends. A write end left open here would keep wait_for_line() from
  // seeing the end of the output.
  UniqueFd write_end(fds[1]);
  pid_ = spawn(launch, write_end.get());
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGTERM);
  (void)wait_exit(pid_);
}

std::string ServerProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines before the match are dropped, and text after it stays for the next call. With prefix
    // "port=", the text "hi\nport=80\nrest" returns "80" and leaves "rest" pending.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("no line \"" + std::string(prefix) + "\" in time");
    pollfd pfd{out_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh
    // and an expired deadline throws.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      throw std::runtime_error("output ended before a line \"" + std::string(prefix) + "\"");
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string run_program(const std::vector<std::string>& argv) {
  Launch launch{find_program(argv.at(0)), argv, {}, {}};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = spawn(launch, write_end.get());
  if (pid < 0) throw std::runtime_error("fork failed");
  // Must happen before the loop below, because read reports the end only once no process holds a
  // write end.
  write_end.reset();
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  // Reaped only after the output is drained: a child blocked on a full pipe would never exit.
  const int status = wait_exit(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return out;
}

}  // namespace corvex::test
