/*
 * Holds the UTF-8 functions to tables of byte strings: validity of a whole text, lossy
 * replacement, decoding of the first sequence, and the length of an unfinished tail. The same
 * broken forms (overlong, surrogate, cut short) recur in several tables, so a change to the rules
 * for one function should be checked against the others.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvex {
namespace {

// A string literal rather than a constant, so that it joins with its neighbours in the tables at
// compile time.
#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8, Table) {
  struct Case {
    std::string text;
    // The text with a NUL inside is built with an explicit length, since a plain literal would end
    // at the NUL and leave just "a".
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"● 已连接", true},
      {"\xF0\x9F\x94\xB4", true},   // U+1F534
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"\x80", false},              // lone continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // A prefix that could still have become a character is replaced as one unit, so E4 B8 gives one
  // R. E0 cannot be followed by 80, so in E0 80 AF each byte fails alone and gives three. The
  // literal before "a" is split because a hex escape would swallow that letter as another digit.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
      {"\xC0\xAF", R R},              // overlong: C0 starts nothing
      {"\xE0\x80\xAF", R R R},        // overlong three-byte form
      {"\xED\xA0\x80", R R R},        // surrogate
      {"\xF4\x90\x80\x80", R R R R},  // above U+10FFFF
      {"\xE4\xB8", R},                // cut at the end
      {"\xE4\xB8"
       "a",
       R "a"},
      {"\xFF\xFE", R R},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

TEST(Utf8Sequence, ReadsCodePointsAndTellsACutFromABrokenSequence) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;  // when valid
    std::size_t length;
    bool valid;
    bool cut_short;
  };
  // For an invalid sequence, `length` covers the bytes that fit together before the break: F0 9F
  // 98 followed by "x" gives 3 and leaves the "x" out. The same three bytes at the end of the
  // input are cut short instead, because more input could complete them.
  const Case cases[] = {
      {"a", U'a', 1, true, false},
      {"\xC3\xA9x", U'\u00E9', 2, true, false},
      {"\xE4\xB8\xAD", U'\u4E2D', 3, true, false},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true, false},
      {"\xF0\x9F\x98", 0, 3, false, true},
      {"\xF0\x9F\x98x", 0, 3, false, false},
      {"\xE0\x80", 0, 1, false, false},  // overlong: E0 80 is no prefix
      {"\xED\xA0", 0, 1, false, false},  // surrogate
      {"\xF5", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence sequence = next_utf8_sequence(c.bytes);
    EXPECT_EQ(sequence.valid, c.valid) << c.bytes;
    EXPECT_EQ(sequence.length, c.length) << c.bytes;
    EXPECT_EQ(sequence.cut_short, c.cut_short) << c.bytes;
    // The code point of an invalid sequence is left unchecked; the zeros in the table are fillers.
    if (c.valid) {
      EXPECT_EQ(sequence.code_point, c.code_point) << c.bytes;
    }
  }
}

TEST(Utf8Sequence, IncompleteTailIsOnlyAProperPrefixAtTheEnd) {
  struct Case {
    std::string_view text;
    std::size_t tail;
  };
  // A nonzero tail counts bytes that further input could still turn into a character. E0 80 scores
  // 0 although it is short of three bytes, because no third byte would make it valid.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xC3", 1},
      {"ab\xC3\xA9", 0},
      {"\xE4\xB8", 2},
      {"a\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"a\x80\x80", 0},  // continuation bytes with no lead
      {"a\xE0\x80", 0},  // never the start of a character
      {"a\xFF", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.text), c.tail) << c.text;
}

#undef R

}  // namespace
}  // namespace corvex
