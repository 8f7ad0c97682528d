// What corvex-install-update does as root: installs a Corvex release that a
// user of the desktop downloaded, only when it is signed by the key built
// into this program and newer than the installed one.
//
// The user's files are not trusted for a moment: the user (or any process
// of theirs) can change them at any time, also while pkexec waits for a
// password. Both are read once, through no link, into a directory only
// root can write; everything is checked on that copy, and that copy is
// what apt-get installs.
//
// apt-get and dpkg get nothing of the caller's: no standard stream, no
// terminal, a fixed answer to dpkg's conffile question, at most ten minutes
// (installer.h). What they print is passed on, line by line as text, to
// this program's standard output and error, each line after "[apt-get] ".
//
// The organisation's policy in /etc/corvex comes first: unless Corvex updates
// itself there (updates = self), nothing is read and nothing installed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvex {

// Root's own place for the copies, made with mode 0700.
inline constexpr char kInstallCacheDir[] = "/var/cache/corvex";
// The refusal when /etc/corvex leaves updates to the organisation
// ([policy] updates = managed or notify).
inline constexpr char kUpdatesManagedText[] = "本机的更新由组织管理,拒绝安装";
// How long apt-get may take before it is stopped (SIGTERM, then SIGKILL).
inline constexpr std::chrono::minutes kInstallTimeLimit{10};
// The largest signature file taken in; a minisign signature is some 300 bytes.
inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// The whole content of the regular file at `path`, opened without
// following a link at its end and without blocking (a FIFO or a device is
// refused, not waited for), at most `limit` bytes. The error is the
// system's description or says what is wrong.
Result<std::string> read_untrusted_file(const char* path, std::size_t limit);

// Makes sure `dir` exists as a directory of root's that nobody else may
// enter or write (mode 0700), without following a link.
Status prepare_root_directory(const std::filesystem::path& dir);

// The whole installation: the policy, copy, checks against `public_key`,
// apt-get. The error says why nothing was installed, or that apt-get failed
// or ran out of time.
Status install_update(const char* package, const char* signature, std::string_view public_key);

}  // namespace corvex
