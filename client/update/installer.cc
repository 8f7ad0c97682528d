#include "client/update/installer.h"

#include "client/common/command_process.h"

namespace corvex {

Result<int> run_to_completion(const std::vector<std::string>& argv) {
  auto process = CommandProcess::start(argv, CommandProcess::Output::Inherit);
  if (!process) return Error{process.error()};
  return process->wait();
}

}  // namespace corvex
