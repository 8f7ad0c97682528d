// How the tunnel program's output is cut into lines, on inputs the stand-in
// could only produce slowly: lines split across reads at every place, and
// lines at, just above and far above the cap.
#include "helper/output_relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::helper {
namespace {

// Feeds `chunks` one after another, then ends the stream; every line taken.
std::vector<std::string> cut(const std::vector<std::string>& chunks, std::size_t max_line) {
  LineCutter cutter(max_line);
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    std::string_view input = chunk;
    while (auto line = cutter.take_line(input)) lines.push_back(*line);
    EXPECT_TRUE(input.empty());
  }
  if (auto rest = cutter.take_rest()) lines.push_back(*rest);
  return lines;
}

struct CutCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t max_line;
  std::vector<std::string> lines;
};

TEST(LineCutter, CutsLongLinesAndKeepsTheRest) {
  const CutCase cases[] = {
      {"whole_lines", {"a\nbb\r\n\nc"}, 8, {"a", "bb", "", "c"}},
      {"split_everywhere", {"a", "b\r", "\nc", "d\n", "", "\n"}, 8, {"ab", "cd", ""}},
      {"no_line_feed_at_end", {"last"}, 8, {"last"}},
      {"exactly_the_cap", {"12345678\n9\n"}, 8, {"12345678", "9"}},
      {"cap_with_carriage_return", {"12345678\r\n9\n"}, 8, {"12345678", "9"}},
      {"one_above_the_cap", {"123456789\nnext\n"}, 8, {"12345678", "next"}},
      {"far_above_over_reads",
       {"1234", "5678", "9abc", "def\n", "next\n"},
       8,
       {"12345678", "next"}},
      {"cut_line_without_end", {"123456789abc"}, 8, {"12345678"}},
      {"cut_before_a_split_character", {"1234567\xC3\xA9xyz\nnext\n"}, 8, {"1234567", "next"}},
      {"cut_after_a_whole_character", {"123456\xC3\xA9xyz\n"}, 8, {"123456\xC3\xA9"}},
      {"cut_inside_a_four_byte_character", {"12345\xF0\x9F\x98\x80z\n"}, 8, {"12345"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.chunks, c.max_line), c.lines) << c.name;
  }
}

TEST(LineCutter, NeverHoldsMoreThanOneCappedLine) {
  LineCutter cutter(kMaxOutputLine);
  const std::string megabyte(1 << 20, 'x');
  std::string_view input = megabyte;
  const auto first = cutter.take_line(input);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxOutputLine);
  for (int i = 0; i < 99; ++i) {
    std::string_view more = megabyte;
    EXPECT_EQ(cutter.take_line(more), std::nullopt);
  }
  std::string_view end = "\nafter\n";
  // The rest of the long line is dropped up to its line feed.
  EXPECT_EQ(cutter.take_line(end), "after");
}

}  // namespace
}  // namespace corvex::helper
