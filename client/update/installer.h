// Runs the programs of an update as child processes and waits for them: the
// package installer, and the dpkg tools that say what is installed and what
// a downloaded package holds.
//
// apt-get and dpkg run as root in corvex-install-update, whose standard
// streams and terminal belong to whoever started it (through pkexec, the
// user at the desktop). dpkg asks its questions there, and one answer to its
// conffile question ("Z") starts a shell as root. So a package tool never
// gets them: it runs in a session of its own without a controlling
// terminal, reads /dev/null, writes into pipes that this process reads, and
// gets a bounded time. The queries of the tray run the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvex {

// Starts `argv` (argv[0] looked up on PATH) as a CommandProcess with this
// process's standard streams, and waits for it to end. For programs that
// talk to the user at this terminal (pkexec's agent); never for a package
// tool. The value is the wait status; the error is the system's description
// when the program could not be started.
Result<int> run_to_completion(const std::vector<std::string>& argv);

// One run of a package tool (apt-get, dpkg, dpkg-deb, dpkg-query).
struct PackageToolRun {
  std::vector<std::string> argv;
  // "NAME=value" entries set for the tool on top of this process's environment.
  std::vector<std::string> environment;
  // Once this has passed, the tool's process group gets SIGTERM, and SIGKILL
  // `kill_after` later.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration kill_after = std::chrono::seconds(10);
  // Each piece of the standard output as it arrives, in order; returning
  // false stops the tool at once (SIGKILL to its group). Unset: dropped.
  std::function<bool(std::string_view)> on_output;
  // Likewise for standard error.
  std::function<bool(std::string_view)> on_errors;
};

struct PackageToolEnd {
  int status = 0;          // the wait status of the tool
  bool timed_out = false;  // it was still running at the time limit and was signalled
  bool stopped = false;    // a sink returned false and it was killed
};

// Runs the tool as the header says: setsid, standard input /dev/null,
// output and errors on pipes read here until the tool has exited, time
// bounded. Whatever the tool's process group still holds when the tool has
// ended by a signal of ours is killed with it. The error is the system's
// text when the tool could not be started or watched (it is then killed and
// reaped: nothing is left running).
Result<PackageToolEnd> run_package_tool(const PackageToolRun& run);

// The standard output of `argv`, run as a package tool with the default time
// limit, once it has exited with status 0; its standard error is not kept.
// At most `limit` bytes are read: a longer output is a failure, as are a
// failed start, a read error, the time limit and any other ending, each
// described in the error.
Result<std::string> command_output(const std::vector<std::string>& argv, std::size_t limit);

// Splits a stream of text into lines for a log: each line (without its line
// end) goes to `sink` with its control characters escaped, so that the
// stream can neither forge further lines nor steer a terminal. A line longer
// than `max_line` bytes is passed on in pieces of that size.
class LineRelay {
 public:
  explicit LineRelay(std::function<void(std::string_view)> sink, std::size_t max_line = 4096);
  void feed(std::string_view bytes);
  // Passes on what is left after the last line feed.
  void finish();

 private:
  std::function<void(std::string_view)> sink_;
  std::size_t max_line_;
  std::string pending_;
};

}  // namespace corvex
