// The client's log lines: one line of text each, whatever outside text they
// carry; the latest lines of the run are kept in memory for the diagnostics.
#include "client/common/log.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/conn_output_capture.h"
#include "tests/support/scoped_env.h"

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

// A kept line as written, without the time stamp in front of it.
std::string unstamped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} )");
  std::smatch match;
  if (!std::regex_search(line, match, stamp)) return "(no time stamp) " + line;
  return match.suffix();
}

TEST(Log, KeepsTheLatestThousandLinesAsWritten) {
  log_info("first line");
  log_error("a failure");
  log_tunnel_line("INFO:   Tunnel is up and running.");
  auto lines = recent_log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(unstamped(lines[lines.size() - 3]), "[corvex] first line");
  EXPECT_EQ(unstamped(lines[lines.size() - 2]), "[corvex] a failure");
  EXPECT_EQ(unstamped(lines.back()), "[openfortivpn] INFO:   Tunnel is up and running.");

  for (int i = 0; i < 1500; ++i) log_info("line " + std::to_string(i));
  lines = recent_log_lines();
  ASSERT_EQ(lines.size(), kKeptLogLines);
  EXPECT_EQ(unstamped(lines.front()), "[corvex] line 500");
  EXPECT_EQ(unstamped(lines.back()), "[corvex] line 1499");
}

// Each kept line starts with the local time it was logged at, with the
// zone's offset, so that support can lay it beside the journal; the
// terminal's line carries none (the journal stamps it itself).
TEST(Log, KeptLinesCarryTheLocalTimeTheTerminalLinesNone) {
  struct Case {
    const char* zone;
    const char* offset;
  };
  for (const Case& c :
       {Case{"Asia/Shanghai", "+0800"}, Case{"America/Lima", "-0500"}, Case{"UTC", "+0000"}}) {
    SCOPED_TRACE(c.zone);
    test::ScopedEnv zone;
    zone.set("TZ", c.zone);
    ::tzset();
    test::OutputCapture output;
    const auto before = std::chrono::system_clock::now();
    log_info("stamped");
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(output.out_lines(), Lines{"[corvex] stamped"});

    const std::string line = recent_log_lines().back();
    ASSERT_EQ(unstamped(line), "[corvex] stamped") << line;
    EXPECT_EQ(line.substr(24, 5), c.offset) << line;
    // The stamp read back in its own zone is the moment of the call.
    struct tm local {};
    ASSERT_NE(::strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
    local.tm_isdst = -1;
    const auto logged = std::chrono::system_clock::from_time_t(::mktime(&local)) +
                        std::chrono::milliseconds(std::stoi(line.substr(20, 3)));
    EXPECT_GE(logged, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(logged, after);
  }
  ::tzset();
}

}  // namespace
}  // namespace corvex
