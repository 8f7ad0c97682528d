/*
 * A refusal line arms the scanner, a later line with the option and a full digest disarms it for
 * good, and lines outside that sequence give nothing.
 */
#include "client/tunnel/pin_mismatch.h"

#include <cctype>

namespace corvex {
namespace {

constexpr std::string_view kRefusal = "Gateway certificate validation failed";
constexpr std::string_view kDigestOption = "--trusted-cert ";
constexpr std::size_t kSha256Digits = 64;

}  // namespace

std::optional<std::string> PinMismatchScanner::feed(std::string_view line) {
  if (reported_) return std::nullopt;
  if (line.find(kRefusal) != std::string_view::npos) {
    in_refusal_ = true;
    return std::nullopt;
  }
  if (!in_refusal_) return std::nullopt;
  const auto option = line.find(kDigestOption);
  if (option == std::string_view::npos) return std::nullopt;

  std::string digest;
  for (const char c : line.substr(option + kDigestOption.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    digest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // A run of any other length, say 63 digits, leaves the block open, so a later line can still
  // supply the digest.
  if (digest.size() != kSha256Digits) return std::nullopt;
  reported_ = true;
  return digest;
}

}  // namespace corvex
