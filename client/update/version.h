// Release version texts compared as dotted numbers.
//
// The comparison is deliberately forgiving: a piece of the text that is not
// a plain unsigned decimal number ("beta", "v0", "", "-1", one too large for
// 64 bits) is skipped rather than rejected, so a manifest with an odd
// version never breaks the check; it only compares by the numbers it holds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvex {

// The numbers of the "."-separated pieces, skipped pieces left out.
// A piece may start with a single "+".
std::vector<std::uint64_t> version_numbers(std::string_view version);

// Whether `candidate` is a later release than `current`: the first position
// where the number lists differ decides, a missing position counting as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace corvex
