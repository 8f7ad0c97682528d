/*
 * Swaps the process environment so that a lookup of pkexec finds a script in a temporary folder,
 * and children inherit the change. The constructor saves the old values before setting its own,
 * and the destructor puts them back. The script's log in that folder is what runs() parses.
 */
#include "tests/support/conn_pkexec.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

// Keeps unset apart from set but empty, so that restore_env can remove a variable that was not
// there before.
std::optional<std::string> get_env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

StandInPkexec::StandInPkexec(Presence presence)
    : saved_path_(get_env("PATH")),
      saved_log_(get_env("CORVEX_PKEXEC_LOG")),
      saved_refuse_(get_env("CORVEX_PKEXEC_REFUSE")) {
  ::unsetenv("CORVEX_PKEXEC_REFUSE");
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  // The temporary bin folder comes first, so its pkexec link wins over one in the system path
  // appended below.
  std::string path = bin.string() + ":" + stand_in_dir().string();
  if (presence == Presence::kInstalled) {
    std::filesystem::create_symlink(
        std::filesystem::path(CORVEX_SOURCE_DIR) / "tests" / "support" / "conn_pkexec.sh",
        bin / "pkexec");
    path += std::string(":") + kSystemPath;
  }
  if (::setenv("PATH", path.c_str(), 1) != 0 ||
      ::setenv("CORVEX_PKEXEC_LOG", (dir_ / "runs").c_str(), 1) != 0) {
    throw std::runtime_error("setenv failed");
  }
}

StandInPkexec::~StandInPkexec() {
  restore_env("PATH", saved_path_);
  restore_env("CORVEX_PKEXEC_LOG", saved_log_);
  restore_env("CORVEX_PKEXEC_REFUSE", saved_refuse_);
}

void StandInPkexec::refuse_with(int status) {
  if (::setenv("CORVEX_PKEXEC_REFUSE", std::to_string(status).c_str(), 1) != 0) {
    throw std::runtime_error("setenv failed");
  }
}

std::vector<std::vector<std::string>> StandInPkexec::runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(read_file(dir_ / "runs"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::istringstream fields(line);
    // Arguments are separated by tabs, so spaces survive: "a b", a tab and "c" give two fields. An
    // empty field between two tabs is kept, but one after a final tab is dropped.
    for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
    runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace corvex::test
