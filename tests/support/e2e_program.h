// The real corvex program as a child process, with its standard output and
// error kept in files of a folder of its own; optionally echoed live to this
// process's own streams (the demo's scripted session shows them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/desktop_session.h"

namespace corvex::test {

class CorvexProgram {
 public:
  CorvexProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                bool echo = false);
  // Kills the program if it still runs (ChildProcess) and stops the echo.
  ~CorvexProgram();
  CorvexProgram(const CorvexProgram&) = delete;
  CorvexProgram& operator=(const CorvexProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  std::string errors() const;
  // Waits until standard output holds `text`; throws after `limit`.
  void wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // Waits for the exit; the exit status, or 128 + the signal.
  int wait(std::chrono::milliseconds limit = std::chrono::minutes(2));
  // With echo on: shows at once the whole lines written since the last
  // showing. The echo does this by itself every tenth of a second; a caller
  // about to print something that follows from them calls it first, so that
  // the lines come out in order.
  void echo_pending();

 private:
  void echo_files();
  void show(const std::filesystem::path& file, std::size_t& shown, int fd, bool last);

  std::filesystem::path out_, err_;
  bool echo_on_ = false;
  std::mutex echo_mutex_;
  std::size_t shown_out_ = 0, shown_err_ = 0;
  std::unique_ptr<ChildProcess> process_;
  pid_t pid_ = -1;
  std::atomic<bool> stop_echo_{false};
  std::thread echo_;
};

}  // namespace corvex::test
