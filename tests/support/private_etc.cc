/*
 * Wraps one shell script, which is either run here to its end or put in front of a command for the
 * caller to start.
 */
#include "tests/support/private_etc.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <stdexcept>

namespace corvex::test {
namespace {

constexpr char kScript[] = CORVEX_SOURCE_DIR "/tests/support/private-etc-corvex.sh";

}  // namespace

void lend_etc_corvex() {
  // The quotes keep a source path with spaces as one word for the shell.
  const std::string command = std::string("'") + kScript + "' --lend";
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("private-etc-corvex.sh --lend failed");
}

std::vector<std::string> with_private_etc_corvex(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& command) {
  // Each word stays its own argument, so nothing is quoted here.
  std::vector<std::string> argv{kScript, folder.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace corvex::test
