// The checks a release package passes before it is installed, shared by the
// tray (before it asks for the installation) and by the root program
// corvex-install-update (again, on its own copy, before it installs): the
// signature by the built-in key, the trusted comment naming the release,
// the package's own fields and the installed version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvex {

// The programs of the package tools, by absolute path: whoever starts the
// tray (or pkexec) chooses PATH, and a lookup on it could run anything.
inline constexpr char kDpkgDeb[] = "/usr/bin/dpkg-deb";
inline constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";
inline constexpr char kAptGet[] = "/usr/bin/apt-get";
inline constexpr char kPkexec[] = "/usr/bin/pkexec";

// The failure text of a signature that does not verify.
inline constexpr char kTamperedText[] = "签名校验失败,拒绝安装(包可能被篡改)";

// The release a trusted comment names: "corvex <version> <file>".
struct SignedRelease {
  std::string version;
  std::string file;
};

// The trusted comment as the release command writes it, or nothing when it
// is not of that form (three fields separated by single spaces, the first
// "corvex", no "/" in the file name).
std::optional<SignedRelease> parse_release_comment(std::string_view comment);

// Checks `signature_text` (a minisign signature file) over `package` by
// `public_key` (56 base64 characters), prehashed, with its global signature.
// Returns its trusted comment, which the global signature covers: it names
// the release these bytes are (parse_release_comment). Errors: the key's
// own description, "签名解析失败: …", or kTamperedText.
Result<std::string> verify_signed_package(std::string_view public_key,
                                          std::string_view signature_text,
                                          std::string_view package);

// The package file's own name and version, as dpkg-deb reads them, must be
// corvex `version`: a package is never installed under another version's name.
Status check_package_fields(const std::filesystem::path& package, const std::string& version);

// Asks the package database through `query` (dpkg-query printing
// "${db:Status-Status} ${Version}" for corvex) which corvex is on disk;
// nothing when it knows none or cannot be asked.
std::optional<std::string> installed_corvex_version(const std::vector<std::string>& query);

// The query of this machine's package database.
std::vector<std::string> default_installed_query();

}  // namespace corvex
