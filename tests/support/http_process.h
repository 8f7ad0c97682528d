// A server program run as a child of the test (the test identity provider,
// openssl s_server): started with its standard output on a pipe, waited for
// until it prints the line that says where it listens, stopped with SIGTERM
// at scope end. Standard error stays the test's, so its complaints show up
// in the test log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace corvex::test {

class ServerProcess {
 public:
  // argv[0] is looked up on PATH. Throws std::runtime_error when it cannot
  // be started.
  explicit ServerProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads output lines until one starts with `prefix` and returns the rest
  // of it. Throws when the output ends or `limit` passes first: a hard
  // deadline for a program that never comes up, not a timing assertion.
  std::string wait_for_line(std::string_view prefix,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  std::string pending_;
};

// Runs a program to its end and returns its standard output; throws when it
// cannot be started or exits with a status other than 0.
std::string run_program(const std::vector<std::string>& argv);

// The full path of `name` on PATH; throws when there is none.
std::string find_program(std::string_view name);

}  // namespace corvex::test
