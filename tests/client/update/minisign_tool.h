// A throwaway minisign key pair made by the real minisign program, for
// signatures that come from the tool releases are signed with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvex::test {

class MinisignTool {
 public:
  // Generates an unencrypted key pair in `dir` (files "<name>.pub", "<name>.key").
  MinisignTool(const std::filesystem::path& dir, const std::string& name);

  const std::filesystem::path& secret_key_path() const { return secret_key_; }
  // The key line of the public key file: 56 base64 characters.
  std::string public_key() const;
  // Signs `file` with `extra` arguments (e.g. "-l", "-t" and a comment) and
  // returns the signature file's text. Throws when minisign fails.
  std::string sign(const std::filesystem::path& file,
                   const std::vector<std::string>& extra = {}) const;

 private:
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// Runs argv quietly (standard output to /dev/null) and returns whether it exited with 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace corvex::test
