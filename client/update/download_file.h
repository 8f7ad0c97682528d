// The downloaded package on disk, in a place nobody else can touch.
//
// The file lives in a fresh directory made by mkdtemp (mode 0700) and is
// created there as a new file, so an existing file or a planted link of the
// same name can be neither overwritten nor followed, and nobody can swap the
// bytes between writing and installing. The object owns them all: it
// removes the files and the directory when it goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvex {

class DownloadFile {
 public:
  // Makes a "corvex-update-XXXXXX" directory in `parent` and writes `bytes`
  // to the file `name` in it. The error is the system's description.
  static Result<DownloadFile> create(const std::filesystem::path& parent, std::string_view name,
                                     std::string_view bytes);

  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  const std::filesystem::path& path() const { return file_; }

  // Writes a further file `name` beside the first, in the same way; it goes
  // with the rest. The value is its full path.
  Result<std::string> add(std::string_view name, std::string_view bytes);

 private:
  DownloadFile(std::filesystem::path directory, std::filesystem::path file);
  void remove() noexcept;

  std::filesystem::path directory_;  // empty once moved from
  std::filesystem::path file_;
  std::vector<std::filesystem::path> more_;  // files added beside it
};

// The directory downloads go to: TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path download_parent_directory();

}  // namespace corvex
