// UTF-8 decoding for both programs: reading a sequence, the strict validity
// check, lossy decoding, the incomplete tail a cut leaves, and Unicode's
// white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvex {

// One sequence read from the front of some bytes.
struct Utf8Sequence {
  // The code point; only meaningful when `valid`.
  char32_t code_point = 0;
  // Valid: the sequence's length (1 to 4). Invalid: the maximal subpart of a
  // well-formed sequence that the bytes begin with, or 1 when the first byte
  // begins none; this is what a lossy decoder replaces by one U+FFFD.
  std::size_t length = 0;
  bool valid = false;
  // Invalid only because the bytes ended: the `length` bytes read are a
  // proper prefix of a well-formed sequence.
  bool cut_short = false;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// `bytes` must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

// Whether all of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text);

// Valid UTF-8 is copied unchanged; each invalid sequence (a maximal subpart
// of a well-formed sequence, or a single byte that starts none) becomes
// U+FFFD, the way a lossy decoder is expected to do it.
std::string utf8_lossy(std::string_view bytes);

// How many bytes at the end of `text` are a proper prefix of a well-formed
// sequence that a cut left incomplete (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view text);

// Whether `c` is white space in Unicode's sense (the White_Space property):
// the ASCII ones, NEL, no-break spaces, the typographic spaces, the line and
// paragraph separators and the ideographic space.
bool is_white_space(char32_t c);

// `text` without the white space (as is_white_space says) at either end;
// an invalid sequence is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvex
