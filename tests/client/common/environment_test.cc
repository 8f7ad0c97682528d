/*
 * Sets one test variable to unset, empty, valid and non-UTF-8 values and checks which of them each
 * EnvValue kind takes, with nullopt standing for both unset and refused.
 */
#include "client/common/environment.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace corvex {
namespace {

TEST(ReadEnvironment, TakesOnlyWhatEachKindAccepts) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    EnvValue kind;
    std::optional<std::string> taken;
  };
  const std::optional<std::string> none;
  // The kinds differ in two ways: kText takes an empty value but no broken UTF-8, kNonEmptyBytes
  // takes the reverse, and kNonEmptyText takes neither.
  const Case cases[] = {
      {none, EnvValue::kNonEmptyText, none},
      {"", EnvValue::kNonEmptyText, none},
      {"a\xFF", EnvValue::kNonEmptyText, none},
      {"中文 x", EnvValue::kNonEmptyText, "中文 x"},
      {none, EnvValue::kText, none},
      {"", EnvValue::kText, ""},
      {"a\xFF", EnvValue::kText, none},
      {"/home/u", EnvValue::kText, "/home/u"},
      {none, EnvValue::kNonEmptyBytes, none},
      {"", EnvValue::kNonEmptyBytes, none},
      {"/tmp/\xFF", EnvValue::kNonEmptyBytes, "/tmp/\xFF"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    env.set("CORVEX_TEST_VARIABLE", c.value);
    EXPECT_EQ(read_environment("CORVEX_TEST_VARIABLE", c.kind), c.taken)
        << c.value.value_or("(unset)") << " as kind " << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace corvex
