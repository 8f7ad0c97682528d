// Runs the programs of an update as child processes and waits for them: the
// package installer, and the dpkg tools that say what is installed and what
// a downloaded package holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvex {

// Starts `argv` (argv[0] looked up on PATH) as a CommandProcess with this
// process's standard streams, and waits for it to end. The value is the wait status; the error is
// the system's description when the program could not be started.
Result<int> run_to_completion(const std::vector<std::string>& argv);

// The standard output of `argv` once it has exited with status 0; its
// standard error is not kept. At most `limit` bytes are read: a longer
// output is a failure, as are a failed start, a read error and any other
// ending, each described in the error.
Result<std::string> command_output(const std::vector<std::string>& argv, std::size_t limit);

}  // namespace corvex
