// A private temporary directory, removed with everything in it at scope end.
#pragma once

#include <filesystem>
#include <string>

namespace corvex::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes, creating or truncating; throws on failure.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace corvex::test
