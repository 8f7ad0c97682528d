#include "tests/support/e2e_program.h"

#include <unistd.h>

#include "base/io.h"

namespace corvex::test {

CorvexProgram::CorvexProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                             bool echo)
    : out_(dir / "corvex.out"), err_(dir / "corvex.err"), echo_on_(echo) {
  std::filesystem::create_directories(dir);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program.string()}, out_, err_);
  pid_ = process_->pid();
  if (echo) echo_ = std::thread([this] { echo_files(); });
}

CorvexProgram::~CorvexProgram() {
  process_.reset();
  stop_echo_ = true;
  if (echo_.joinable()) echo_.join();
}

std::string CorvexProgram::output() const { return read_file(out_); }

std::string CorvexProgram::errors() const { return read_file(err_); }

void CorvexProgram::wait_for_output(const std::string& text,
                                    std::chrono::milliseconds limit) const {
  wait_until([&] { return output().find(text) != std::string::npos; }, "corvex to print " + text,
             limit);
}

int CorvexProgram::wait(std::chrono::milliseconds limit) { return process_->wait(limit); }

void CorvexProgram::echo_pending() {
  if (!echo_on_) return;
  std::lock_guard lock(echo_mutex_);
  show(out_, shown_out_, STDOUT_FILENO, false);
  show(err_, shown_err_, STDERR_FILENO, false);
}

// Whole lines only, so that they do not mix with the caller's own lines; the
// last pass shows whatever is left.
void CorvexProgram::show(const std::filesystem::path& file, std::size_t& shown, int fd, bool last) {
  const std::string text = read_file(file);
  // Without a line feed, rfind gives npos and the end wraps round to 0.
  const std::size_t end = last ? text.size() : text.rfind('\n') + 1;
  if (end <= shown) return;
  (void)write_all(fd, std::string_view(text).substr(shown, end - shown));
  shown = end;
}

// Follows the two files as the program appends to them. They are regular
// files, which never block a reader, so this looks again after a short
// pause; it ends once the program is gone, with the files drained.
void CorvexProgram::echo_files() {
  while (!stop_echo_) {
    echo_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard lock(echo_mutex_);
  show(out_, shown_out_, STDOUT_FILENO, true);
  show(err_, shown_err_, STDERR_FILENO, true);
}

}  // namespace corvex::test
