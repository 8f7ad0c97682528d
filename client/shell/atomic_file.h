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

// Writes a file that only this user may read (mode 0600), in a place that
// other users may share (a common folder, /tmp): `file` is created afresh
// when nothing is there; an existing entry is replaced only when it is a
// regular file of this user's own, and then by a new file renamed over it,
// so that its old inode (which a hard link elsewhere may share) is never
// written. A symbolic link is never followed, whoever planted it: the error
// says so in a sentence for the user.
Status write_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace corvex
