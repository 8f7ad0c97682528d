// The log keeps the latest lines of the run in memory, for the diagnostics.
#include "client/common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace corvex {
namespace {

TEST(Log, KeepsTheLatestThousandLinesAsWritten) {
  log_info("first line");
  log_error("a failure");
  log_tunnel_line("INFO:   Tunnel is up and running.");
  auto lines = recent_log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "[corvex] first line");
  EXPECT_EQ(lines[lines.size() - 2], "[corvex] a failure");
  EXPECT_EQ(lines.back(), "[openfortivpn] INFO:   Tunnel is up and running.");

  for (int i = 0; i < 1500; ++i) log_info("line " + std::to_string(i));
  lines = recent_log_lines();
  ASSERT_EQ(lines.size(), kKeptLogLines);
  EXPECT_EQ(lines.front(), "[corvex] line 500");
  EXPECT_EQ(lines.back(), "[corvex] line 1499");
}

}  // namespace
}  // namespace corvex
