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

#undef R

}  // namespace
}  // namespace corvex
