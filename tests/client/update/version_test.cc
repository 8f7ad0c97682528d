#include "client/update/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvex {
namespace {

struct NewerCase {
  const char* candidate;
  const char* current;
  bool newer;
};

class IsNewerVersion : public testing::TestWithParam<NewerCase> {};

TEST_P(IsNewerVersion, ComparesByNumbers) {
  const auto& c = GetParam();
  EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
      << '"' << c.candidate << "\" against \"" << c.current << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsNewerVersion,
    testing::Values(NewerCase{"0.1.2", "0.1.1", true}, NewerCase{"0.1.1", "0.1.1", false},
                    NewerCase{"0.1.0", "0.1.1", false},  // an older release is never offered
                    NewerCase{"0.2", "0.1.1", true},
                    NewerCase{"0.1.1.0", "0.1.1", false},  // trailing zero equals the missing place
                    NewerCase{"0.1.1.1", "0.1.1", true},
                    NewerCase{"0.1.1-beta", "0.1.1", false},  // "1-beta" is skipped: [0, 1]
                    NewerCase{"v0.1.2", "0.1.1", true},  // "v0" is skipped: [1, 2] beats [0, 1, 1]
                    NewerCase{"0.10.0", "0.9.9", true},  // numbers, not text
                    NewerCase{"1", "0.9.9", true}, NewerCase{"+0.+1.+2", "0.1.1", true},
                    NewerCase{"0..1.2", "0.1.1", true},  // the empty piece is skipped: [0, 1, 2]
                    NewerCase{"18446744073709551616.0.1.2", "0.1.1",
                              true},  // 2^64 overflows and is skipped
                    NewerCase{"18446744073709551615", "0.1.1", true},  // 2^64 - 1 still fits
                    NewerCase{"", "0.1.1", false}, NewerCase{"", "", false},
                    NewerCase{"0.0.0", "", false}, NewerCase{"garbage", "0.1.1", false}));

struct NumbersCase {
  const char* version;
  std::vector<std::uint64_t> numbers;
};

class VersionNumbers : public testing::TestWithParam<NumbersCase> {};

TEST_P(VersionNumbers, SkipsPiecesThatAreNotPlainNumbers) {
  EXPECT_EQ(version_numbers(GetParam().version), GetParam().numbers) << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionNumbers,
    testing::Values(
        NumbersCase{"0.1.1", {0, 1, 1}}, NumbersCase{"+7", {7}},
        NumbersCase{"++7.+.-.-3.3", {3}},  // double "+", lone signs and negatives are skipped
        NumbersCase{"1..2.", {1, 2}}, NumbersCase{" 1.2 ", {}},  // spaces are other characters
        NumbersCase{"007.0x10", {7}},  // leading zeros are decimal; no hex
        NumbersCase{"18446744073709551615.18446744073709551616", {18446744073709551615ULL}},
        NumbersCase{"", {}}));

}  // namespace
}  // namespace corvex
