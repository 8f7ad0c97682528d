// Runs the package installer as a child process and waits for it.
#pragma once

#include <string>
#include <vector>

#include "protocol/result.h"

namespace corvex {

// Starts `argv` (argv[0] looked up on PATH) as a CommandProcess with this
// process's standard streams, and waits for it to end. The value is the wait status; the error is
// the system's description when the program could not be started.
Result<int> run_to_completion(const std::vector<std::string>& argv);

}  // namespace corvex
