#include "client/common/utf8.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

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
      {"\xE3\x80\x80{\"cmd\":1}\xC2\xA0", "{\"cmd\":1}"},  // U+3000 .. U+00A0
      // U+0085, U+1680 .. U+205F.
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x81\x9F", "x"},
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},  // U+200B is no white space
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      {" \xC2 ", "\xC2"},         // an invalid byte stays
      {" \xE3\x80", "\xE3\x80"},  // so does a cut-off space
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
