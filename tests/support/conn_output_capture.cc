#include "tests/support/conn_output_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "base/io.h"
#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + os_error_text(errno));
}

bool is_log_line(const std::string& line) {
  return line.starts_with("[corvex] ") || line.starts_with("[openfortivpn] ");
}

// Every change of the status line is logged as well; the tests read the
// states from the tray itself, so these lines are kept apart.
constexpr std::string_view kStatusLine = "[corvex] 状态: ";

}  // namespace

OutputCapture::OutputCapture() : wake_(::eventfd(0, EFD_CLOEXEC)) {
  if (!wake_) fail("eventfd");
  redirect(out_);
  redirect(err_);
}

void OutputCapture::redirect(Stream& stream) {
  // Text still sitting in stdio buffers was written before the capture began; without this flush
  // it would come out later, into the pipe.
  std::fflush(nullptr);
  stream.saved.reset(::fcntl(stream.fd, F_DUPFD_CLOEXEC, 0));
  if (!stream.saved) fail("dup");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  stream.read.reset(fds[0]);
  // This end closes on return, leaving the standard descriptor as this process's write end. dup2
  // does not copy the close-on-exec flag, so child programs inherit the pipe.
  const UniqueFd write_end(fds[1]);
  if (::dup2(write_end.get(), stream.fd) < 0) fail("dup2");
  stream.reader = std::thread([this, &stream] { pump(stream); });
}

OutputCapture::~OutputCapture() {
  std::fflush(nullptr);
  // Children may still hold the pipes (a daemon that inherited them), so the
  // readers are told to finish rather than waited on for the end of stream.
  for (Stream* stream : {&out_, &err_}) (void)::dup2(stream->saved.get(), stream->fd);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  out_.reader.join();
  err_.reader.join();
}

void OutputCapture::pump(Stream& stream) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{stream.read.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake-up does not end the loop while the pipe still has data: the thread returns only on a
    // pass that finds the pipe quiet. Nothing reads the eventfd, so it stays readable for both
    // threads.
    const bool finishing = fds[1].revents != 0;
    if (fds[0].revents == 0) {
      if (finishing) return;
      continue;
    }
    ssize_t n;
    {
      // Read and kept under the lock, so that a reader of the text who finds
      // the pipe empty knows that everything written so far is in `text`.
      std::lock_guard lock(mutex_);
      n = ::read(stream.read.get(), buf, sizeof buf);
      if (n > 0) stream.text.append(buf, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)write_all(stream.saved.get(), std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::vector<std::string> OutputCapture::lines(const Stream& stream, bool status) const {
  std::vector<std::string> result;
  std::istringstream in(stream.text);
  for (std::string line; std::getline(in, line);) {
    if (!in.eof() && is_log_line(line) && line.starts_with(kStatusLine) == status)
      result.push_back(line);
  }
  return result;
}

std::vector<std::string> OutputCapture::settled_lines(const Stream& stream, bool status) const {
  std::unique_lock lock(mutex_);
  const bool drained = changed_.wait_for(lock, kWaitLimit, [&] {
    int pending = 0;
    return ::ioctl(stream.read.get(), FIONREAD, &pending) != 0 || pending == 0;
  });
  if (!drained) throw std::runtime_error("captured output was not read in time");
  return lines(stream, status);
}

std::vector<std::string> OutputCapture::out_lines() const { return settled_lines(out_, false); }

std::vector<std::string> OutputCapture::status_lines() const { return settled_lines(out_, true); }

std::vector<std::string> OutputCapture::err_lines() const { return settled_lines(err_, false); }

bool OutputCapture::wait_for_out(const std::string& line, int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [&] {
    int seen = 0;
    for (const auto& l : lines(out_, line.starts_with(kStatusLine))) seen += l == line;
    return seen >= count;
  });
}

}  // namespace corvex::test
