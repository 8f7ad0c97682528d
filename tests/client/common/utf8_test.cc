#include "client/common/utf8.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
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
      {"\xE4\xB8" "a", R "a"},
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

TEST(EscapeControlCharacters, EscapesC0DelAndC1AndReplacesInvalidBytes) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  };
  const Case cases[] = {
      {"中文 ok", "中文 ok"},
      {"a\nb\r\t", "a\\u000ab\\u000d\\u0009"},
      {"\x7F\xC2\x80\xC2\x9F\xC2\xA0", "\\u007f\\u0080\\u009f\xC2\xA0"},
      {"x\xC2\n", "x" R "\\u000a"},
      {std::string_view("\0", 1), "\\u0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.logged) << c.text;
}

// The white space a helper message or a sign-in request may carry around
// its text: Unicode's, not only ASCII's; an invalid byte is text.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80{\"cmd\":1}\xC2\xA0", "{\"cmd\":1}"},                      // U+3000 .. U+00A0
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x81\x9F", "x"},  // U+0085, U+1680 .. U+205F
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // U+200B is no white space
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      {" \xC2 ", "\xC2"},                        // an invalid byte stays
      {" \xE3\x80", "\xE3\x80"},                 // so does a cut-off space
      {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  for (const char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x2000, 0x200A, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {0x00, 0x08, 0x0E, 0x61, 0x200B, 0x2060, 0xFEFF, 0xAD}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

#undef R

}  // namespace
}  // namespace corvex
