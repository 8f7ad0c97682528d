// The real corvex in a desktop session of the case's own (desktop-session.sh),
// and the commands of its later starts: what each printed and how it ended.
// The test program defines CORVEX_PROGRAM, the path of the built corvex.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop_session.h"
#include "tests/support/http_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x_window.h"

namespace corvex::test {

using namespace std::chrono_literals;

// What a command of a later start printed and how it ended.
struct Answer {
  int status = -1;
  std::string out;
  std::string err;
};

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The periodic update check must not go looking for the real server.
    ASSERT_EQ(::setenv("OLV_DL", "http://127.0.0.1:9/corvex", 1), 0);
    ASSERT_EQ(::unsetenv("CORVEX_TRAY_GRACE_MS"), 0);  // the program's own, unless a case gives one
  }

  void start() {
    started_ = std::chrono::steady_clock::now();
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORVEX_PROGRAM}, out_file(),
                                              err_file());
  }

  // The time the program gives a tray at its start (CORVEX_TRAY_GRACE_MS),
  // shorter than its three seconds, so that a case waits less for the
  // window or for the moment it would have opened. Before start().
  void give_the_tray(std::chrono::milliseconds grace) {
    grace_ = grace;
    ASSERT_EQ(::setenv("CORVEX_TRAY_GRACE_MS", std::to_string(grace.count()).c_str(), 1), 0);
  }

  // Until the tray's time is over, and a little more for a window that
  // would open then to be mapped.
  void wait_past_the_grace() const {
    std::this_thread::sleep_until(started_ + grace_ + std::chrono::milliseconds(500));
  }

  Answer run(const std::vector<std::string>& arguments) {
    const auto dir = dirs_.root() / ("run-" + std::to_string(++runs_));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{CORVEX_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess command(argv, dir / "out", dir / "err");
    Answer answer;
    answer.status = command.wait();
    answer.out = read_file(dir / "out");
    answer.err = read_file(dir / "err");
    return answer;
  }

  std::filesystem::path out_file() const { return dirs_.root() / "corvex.out"; }
  std::filesystem::path err_file() const { return dirs_.root() / "corvex.err"; }
  std::string output() const { return read_file(out_file()); }

  void wait_for_window() {
    wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window", 30s);
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
  std::unique_ptr<ChildProcess> program_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds grace_{3000};  // the program's own
  int runs_ = 0;
};

}  // namespace corvex::test
