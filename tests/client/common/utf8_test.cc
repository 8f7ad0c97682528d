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

#undef R

}  // namespace
}  // namespace corvex
