// Exceptions stop at a callback's or a thread's edge and become one log line.
#include "client/common/guarded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/common/detached.h"
#include "client/common/log.h"
#include "tests/support/conn_output_capture.h"
#include "tests/support/desktop_session.h"

namespace corvex {
namespace {

using Lines = std::vector<std::string>;

TEST(Guarded, StopsWhatTheBodyThrowsAndLogsItOnce) {
  test::OutputCapture output;
  bool ran = false;
  guarded("不会失败", [&] { ran = true; });
  EXPECT_TRUE(ran);
  guarded("菜单 quit 失败", [] { throw std::runtime_error("磁盘已满"); });
  guarded("休眠处理失败", [] { throw 42; });  // not a std::exception: no text to add
  int after = 0;
  guarded("UI 任务失败", [&] {
    ++after;
    throw std::out_of_range("index 3");
  });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(output.err_lines(), (Lines{"[corvex] 菜单 quit 失败: 磁盘已满", "[corvex] 休眠处理失败",
                                       "[corvex] UI 任务失败: index 3"}));
  EXPECT_TRUE(output.out_lines().empty());
}

// A detached job's failure is named by the caller's lead, which ends in ": ".
TEST(Guarded, DetachedJobThatThrowsLeavesOneLogLine) {
  const std::string lead = "后台任务失败(测试): ";
  start_detached([] { throw std::runtime_error("连接已断开"); }, lead);
  const std::string expected = "[corvex] " + lead + "连接已断开";
  test::wait_until(
      [&] {
        const Lines lines = recent_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.ends_with(" " + expected); });
      },
      "the detached job's failure in the log", std::chrono::seconds(10));
  start_detached([] { throw 7; }, lead);
  const std::string bare = "[corvex] " + lead.substr(0, lead.size() - 2);
  test::wait_until(
      [&] {
        const Lines lines = recent_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.ends_with(" " + bare); });
      },
      "the detached job's failure without a text", std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvex
