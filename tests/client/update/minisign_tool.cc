/*
 * Drives the external minisign program through a shell to make real keys and signatures for tests.
 * The constructor writes both key files, which the signing and key-reading methods then use, so
 * the directory must outlive the object.
 */
#include "tests/client/update/minisign_tool.h"

#include <sys/wait.h>

#include <sstream>
#include <stdexcept>

#include "client/update/installer.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

bool run_quietly(const std::vector<std::string>& argv) {
  // The final "sh" fills $0, so "$@" starts at argv[0] and arguments with spaces stay whole. Exec
  // makes the program's own exit status the one tested below; standard error still shows.
  std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" >/dev/null </dev/null", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  const auto status = corvex::run_to_completion(shell);
  return status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

MinisignTool::MinisignTool(const std::filesystem::path& dir, const std::string& name)
    : public_key_(dir / (name + ".pub")), secret_key_(dir / (name + ".key")) {
  if (!run_quietly({"minisign", "-G", "-W", "-p", public_key_, "-s", secret_key_})) {
    throw std::runtime_error("minisign -G failed");
  }
}

std::string MinisignTool::public_key() const {
  std::istringstream lines(read_file(public_key_));
  std::string comment, key;
  // The key sits on the second line, so the comment line is read and dropped.
  std::getline(lines, comment);
  std::getline(lines, key);
  return key;
}

std::string MinisignTool::sign(const std::filesystem::path& file,
                               const std::vector<std::string>& extra) const {
  const auto signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", secret_key_,
                                   "-m",       file, "-x", signature};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!run_quietly(argv)) throw std::runtime_error("minisign -S failed");
  return read_file(signature);
}

}  // namespace corvex::test
