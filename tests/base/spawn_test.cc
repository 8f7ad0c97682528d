// The child a real program sees, read from its own /proc entries: what it
// inherits of signals, umask, process group, session and environment, and how a
// program that cannot start is reported.
#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace corvex {
namespace {

struct ChildRun {
  int err = 0;
  std::string output;
  pid_t pid = -1;
};

// Runs `argv` with its standard output on a pipe, reads all of it and reaps.
ChildRun run(const std::vector<std::string>& argv, SpawnOptions options) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  options.output = write_end.get();
  SpawnedProcess process;
  ChildRun result;
  result.err = spawn_process(argv, options, process);
  write_end.reset();
  if (result.err != 0) return result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  result.pid = process.pid;
  reap(process.pid);
  return result;
}

std::string status_field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "(none)";
  const auto start = at + name.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

// Ignores SIGPIPE and blocks SIGUSR1 in this thread for its life.
class SignalState {
 public:
  SignalState() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
  }
  ~SignalState() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_pipe_ = {};
  sigset_t old_mask_;
};

TEST(SpawnProcess, ChildStartsWithDefaultSignalsAndTheGivenUmaskAndGroup) {
  const SignalState ignoring_and_blocking;
  struct Case {
    const char* name;
    std::optional<mode_t> umask;
    bool own_group;
    bool new_session;
  };
  const Case cases[] = {
      {"inherited", std::nullopt, false, false},
      {"own_group_and_umask", 027, true, false},
      {"new_session", std::nullopt, false, true},
  };
  const mode_t own_umask = ::umask(0);
  ::umask(own_umask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.own_group = c.own_group;
    options.new_session = c.new_session;
    options.umask = c.umask;
    // cat reports its own status and stat, as the program the exec started.
    const ChildRun child = run({"cat", "/proc/self/status", "/proc/self/stat"}, options);
    ASSERT_EQ(child.err, 0);
    // Nothing ignored, glibc's internal signals included, nothing blocked.
    EXPECT_EQ(status_field(child.output, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(child.output, "SigBlk"), "0000000000000000");
    char umask_text[8];
    std::snprintf(umask_text, sizeof umask_text, "%04o", c.umask.value_or(own_umask));
    EXPECT_EQ(status_field(child.output, "Umask"), umask_text);
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session tty_nr ...
    const std::string stat = child.output.substr(child.output.rfind(") ") + 2);
    int ppid = 0, pgrp = 0, session = 0, tty = 0;
    char state = 0;
    ASSERT_EQ(std::sscanf(stat.c_str(), "%c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty), 5);
    EXPECT_EQ(ppid, ::getpid());
    EXPECT_EQ(pgrp, c.own_group || c.new_session ? child.pid : ::getpgrp());
    EXPECT_EQ(session, c.new_session ? child.pid : ::getsid(0));
    if (c.new_session) {
      EXPECT_EQ(tty, 0) << "a controlling terminal is left";
    }
  }
}

TEST(SpawnProcess, EnvironmentAndFailuresToStart) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> environment;
    int err;
    std::string output;
  };
  const Case cases[] = {
      {"given_environment", {"env"}, std::vector<std::string>{"A=1", "B=two"}, 0, "A=1\nB=two\n"},
      {"empty_environment", {"env"}, std::vector<std::string>{}, 0, ""},
      {"not_on_path", {"corvex-no-such-program"}, std::nullopt, ENOENT, ""},
      {"missing_file", {"/nonexistent/program"}, std::nullopt, ENOENT, ""},
      {"not_a_file", {"/dev/null"}, std::nullopt, EACCES, ""},
      {"no_arguments", {}, std::nullopt, EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.environment = c.environment;
    const ChildRun child = run(c.argv, options);
    EXPECT_EQ(child.err, c.err);
    EXPECT_EQ(child.output, c.output);
  }
}

}  // namespace
}  // namespace corvex
