// How the package tools run: cut off from this process's standard streams
// and terminal, for a bounded time, their output read here; and how their
// output is passed on as lines of text.
#include "client/update/installer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/unique_fd.h"

namespace corvex {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

struct Captured {
  std::string output;
  std::string errors;
};

Result<PackageToolEnd> run_capturing(PackageToolRun run, Captured& captured) {
  run.on_output = [&](std::string_view piece) {
    captured.output.append(piece);
    return true;
  };
  run.on_errors = [&](std::string_view piece) {
    captured.errors.append(piece);
    return true;
  };
  return run_package_tool(run);
}

// Whether `pid` still runs after a generous while (a zombie waiting for its
// new parent does not): a signal is delivered, not waited for.
bool still_running(pid_t pid) {
  const UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return false;
  pollfd ended = {pidfd.get(), POLLIN, 0};
  return ::poll(&ended, 1, 5000) == 0;
}

// The tool sees /dev/null as its input, leads a session of its own without
// a controlling terminal and has the variables it was given: a question it
// asks gets no answer from whoever started this process.
TEST(PackageTool, RunsWithoutTheCallersStreamsOrTerminal) {
  PackageToolRun run;
  run.argv = {"sh", "-c",
              "readlink /proc/$$/fd/0; echo \"$$ $DEBIAN_FRONTEND\"; cat /proc/$$/stat;"
              " echo oops >&2"};
  run.environment = {"DEBIAN_FRONTEND=noninteractive"};
  Captured captured;
  const auto end = run_capturing(run, captured);
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0);
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(captured.errors, "oops\n");
  std::istringstream out(captured.output);
  std::string input, pid, frontend, stat;
  std::getline(out, input);
  out >> pid >> frontend;
  std::getline(out >> std::ws, stat);
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(frontend, "noninteractive");
  // pid (comm) state ppid pgrp session tty_nr
  int ppid = 0, pgrp = 0, session = 0, tty = -1;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat.substr(stat.rfind(") ") + 2).c_str(), "%c %d %d %d %d", &state, &ppid,
                        &pgrp, &session, &tty),
            5)
      << stat;
  EXPECT_EQ(std::to_string(session), pid);
  EXPECT_EQ(std::to_string(pgrp), pid);
  EXPECT_EQ(tty, 0);
}

// A tool that overruns its time gets SIGTERM, and SIGKILL when it ignores
// that; whatever it started in its group goes with it.
TEST(PackageTool, TimeLimitEndsTheToolAndItsGroup) {
  struct Case {
    const char* name;
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"ends_at_sigterm", "sleep 30 & echo $!; wait", SIGTERM},
      {"ignores_sigterm", "trap '' TERM; sleep 30 & echo $!; wait; wait", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageToolRun run;
    run.argv = {"sh", "-c", c.script};
    run.time_limit = 300ms;
    run.kill_after = 300ms;
    Captured captured;
    const auto end = run_capturing(run, captured);
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->timed_out);
    ASSERT_TRUE(WIFSIGNALED(end->status));
    EXPECT_EQ(WTERMSIG(end->status), c.signal);
    const pid_t started = std::stoi(captured.output);
    EXPECT_FALSE(still_running(started)) << "its child " << started << " outlived it";
    (void)::kill(started, SIGKILL);
  }
}

// A process the tool left behind that keeps its output open does not hold
// the run: it ends with the tool.
TEST(PackageTool, EndsWithTheToolNotWithWhatItLeftBehind) {
  PackageToolRun run;
  run.argv = {"sh", "-c", "sleep 30 & echo $!"};
  Captured captured;
  const auto end = run_capturing(run, captured);
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(end->timed_out);
  EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0);
  const pid_t left = std::stoi(captured.output);
  const UniqueFd pidfd(open_pidfd(left));
  ASSERT_TRUE(pidfd) << "what it left behind ended with it";
  pollfd ended = {pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << "what it left behind ended with it";
  (void)::kill(left, SIGKILL);
}

TEST(PackageTool, CommandOutputIsBoundedInSizeAndRequiresSuccess) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t limit;
    std::string result;  // the output, or the error
    bool ok;
  };
  const Case cases[] = {
      {"output", {"sh", "-c", "echo out; echo err >&2"}, 100, "out\n", true},
      {"endless_output_is_stopped", {"yes"}, 1000, "yes: 输出过长", false},
      {"failure", {"sh", "-c", "echo out; exit 3"}, 100, "sh: 退出状态 3", false},
      {"not_started",
       {"/nonexistent/dpkg-query"},
       100,
       "/nonexistent/dpkg-query: No such file or directory (os error 2)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = command_output(c.argv, c.limit);
    ASSERT_EQ(output.ok(), c.ok);
    EXPECT_EQ(c.ok ? *output : output.error(), c.result);
  }
}

TEST(LineRelay, PassesOnLinesAsText) {
  struct Case {
    const char* name;
    Lines pieces;
    std::size_t max_line;
    Lines lines;
  };
  const Case cases[] = {
      {"lines", {"a\nb\n"}, 100, {"a", "b"}},
      {"pieces_and_last_line", {"ab", "c\r\nd"}, 100, {"abc", "d"}},
      {"terminal_sequences",
       {"\x1b[31mred\x1b]0;title\x07\n"},
       100,
       {"\\u001b[31mred\\u001b]0;title\\u0007"}},
      {"progress_without_line_feed", {"10%\r20%\r\n"}, 100, {"10%\\u000d20%"}},
      {"long_line_in_pieces", {"abcdefg", "hij\nk"}, 4, {"abcd", "efgh", "ij", "k"}},
      {"empty_lines", {"\n\n"}, 100, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    LineRelay relay([&](std::string_view line) { lines.emplace_back(line); }, c.max_line);
    for (const auto& piece : c.pieces) relay.feed(piece);
    relay.finish();
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace corvex
