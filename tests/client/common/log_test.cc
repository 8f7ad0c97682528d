// The client's log lines: one line of text each, whatever outside text they
// carry; the latest lines of the run are kept in memory for the diagnostics.
#include "client/common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/conn_output_capture.h"

namespace corvex {
namespace {

using Lines = std::vector<std::string>;

// The tunnel program's output and a server's answer are outside text: a
// line feed, an escape sequence for the terminal or a C1 control in them
// stays visible as text and never starts a line of its own.
TEST(Log, OutsideTextCarriesNoControlCharacters) {
  test::OutputCapture output;
  log_tunnel_line("ERROR:  fake\n[corvex] 已连接:admin\x1b[2J\r");
  log_error(
      "领票失败 400 Bad Request: <p>\x07\xC2\x9B"
      "31m</p>\t\x7F");
  log_info("托盘已就绪");
  EXPECT_EQ(output.out_lines(),
            (Lines{"[openfortivpn] ERROR:  fake\\u000a[corvex] 已连接:admin\\u001b[2J\\u000d",
                   "[corvex] 托盘已就绪"}));
  EXPECT_EQ(output.err_lines(),
            Lines{"[corvex] 领票失败 400 Bad Request: <p>\\u0007\\u009b31m</p>\\u0009\\u007f"});
}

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
