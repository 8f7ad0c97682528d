/*
 * Splits release texts at the dots, turns the pieces into numbers and compares the two lists from
 * the left; malformed text never raises an error.
 */
#include "client/update/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvex {
namespace {

std::optional<std::uint64_t> piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t value = 0;
  // from_chars takes no sign for unsigned types, so "-1" and "++1" fail here.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Parsing must reach the end of the piece: "3-rc1" yields 3 but stops at the "-", so the piece
  // is dropped whole.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = version.find('.');
    // A skipped piece leaves no gap, so later numbers move up: "1.beta.2" gives {1, 2}, just like
    // "1.2".
    if (const auto n = piece_number(version.substr(0, dot))) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  // No position differed, as with "1.2" and "1.2.0": equal is not newer.
  return false;
}

}  // namespace corvex
