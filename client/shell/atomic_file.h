// Replacing a small file so that no reader ever sees it half written.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvex {

// Writes `content` to a new file in the same directory as `file` and renames
// it over `file`. The result carries the permission bits a plain
// create-or-truncate write would have given: those of the existing file, or
// 0666 less the process's file-creation mask for a new one. When `file` is a
// symbolic link to an existing file, that file is replaced and the link kept,
// as a plain write would do. The parent directory must exist.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace corvex
