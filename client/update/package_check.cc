/*
 * Establishes which release a package is and which version is on disk. verify_signed_package
 * returns the trusted comment without interpreting it, parse_release_comment splits it into
 * version and file, and check_package_fields compares a version with what dpkg-deb reads from the
 * package. None of these calls the next, so the caller has to chain them and act on each failure.
 */
#include "client/update/package_check.h"

#include <algorithm>

#include "client/update/installer.h"
#include "client/update/minisign.h"

namespace corvex {
namespace {

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<SignedRelease> parse_release_comment(std::string_view comment) {
  constexpr std::string_view kPrefix = "corvex ";
  if (!comment.starts_with(kPrefix)) return std::nullopt;
  comment.remove_prefix(kPrefix.size());
  // The split is at the first space: "corvex 1.4.2 a.deb" gives version "1.4.2" and file "a.deb".
  // A doubled space leaves the version empty or puts a space into the file name, and both are
  // refused below.
  const auto space = comment.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  SignedRelease release{std::string(comment.substr(0, space)),
                        std::string(comment.substr(space + 1))};
  if (release.version.empty() || release.file.empty() ||
      release.file.find_first_of(" /") != std::string::npos) {
    return std::nullopt;
  }
  return release;
}

Result<std::string> verify_signed_package(std::string_view public_key,
                                          std::string_view signature_text,
                                          std::string_view package) {
  const auto key = parse_minisign_public_key(public_key);
  if (!key) return Error{key.error()};
  const auto signature = parse_minisign_signature(signature_text);
  if (!signature) return Error{"签名解析失败: " + signature.error()};
  // The particular reason is dropped here, so another key, a legacy signature and altered bytes
  // all give the same text.
  if (!verify_minisign(*key, *signature, package)) return Error{kTamperedText};
  return signature->trusted_comment;
}

Status check_package_fields(const std::filesystem::path& package, const std::string& version) {
  const auto fields = command_output(
      {kDpkgDeb, "--show", "--showformat=${Package}\n${Version}\n", package.string()}, 4096);
  if (!fields) return Error{"无法读取软件包信息: " + fields.error()};
  // The whole output is compared as text, with no version ordering: "1.4" does not match "1.4.0".
  const std::string expected = "corvex\n" + version + "\n";
  if (*fields != expected) {
    std::string shown = *fields;
    // Line feeds become spaces to keep the error on one line.
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    return Error{"软件包与所提供的版本不符(包内为 " + std::string(trim_end(shown)) +
                 ",应为 corvex " + version + "),拒绝安装"};
  }
  return ok_status();
}

std::optional<std::string> installed_corvex_version(const std::vector<std::string>& query) {
  // Whatever goes wrong (no dpkg, no such package) means no installed
  // version is known.
  const auto answer = command_output(query, 4096);
  if (!answer) return std::nullopt;
  const std::string_view text = trim_end(*answer);
  // "installed 1.4.2" splits into state and version. A state with no version after it has lost its
  // trailing space to trim_end, so no space is found and nothing is returned.
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space + 1 == text.size()) return std::nullopt;
  // The package's files are on disk from "unpacked" on, also when its
  // configuration is still pending: the next start runs that version.
  const std::string_view state = text.substr(0, space);
  for (const std::string_view on_disk :
       {"installed", "unpacked", "half-configured", "triggers-awaited", "triggers-pending"}) {
    if (state == on_disk) return std::string(text.substr(space + 1));
  }
  // Other states, such as "config-files" for a removed package whose settings remain, count as not
  // on disk.
  return std::nullopt;
}

std::vector<std::string> default_installed_query() {
  return {kDpkgQuery, "--show", "--showformat=${db:Status-Status} ${Version}", "corvex"};
}

}  // namespace corvex
