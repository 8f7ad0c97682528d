/*
 * Moves bytes and lines through POSIX descriptors and turns errno values into text.
 * read_line_within uses a buffer that lives for one call, whereas LineReader keeps unread bytes in
 * buffer_, between start_ and end_, for its next call. read_text_line builds on read_line and adds
 * the UTF-8 check and strip_line_end. Reads and writes interrupted by a signal are retried here,
 * so callers do not see EINTR from them.
 */
#include "base/io.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/utf8.h"

namespace corvex {

std::string errno_description(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  // The conversion to std::string copies the text while `buf` still exists.
  return text;
}

std::string os_error_text(int err) {
  return errno_description(err) + " (os error " + std::to_string(err) + ")";
}

int write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    // MSG_NOSIGNAL works only with send, so each call tries that first; ENOTSOCK means nothing was
    // written, and the same bytes then go through write.
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_to_end_within(int fd, std::size_t limit) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so exactly `limit` bytes still pass and the string overshoots by at
    // most one buffer.
    if (text.size() > limit) {
      errno = EFBIG;
      return std::nullopt;
    }
  }
}

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
  // With 0.3 ms left this gives 1; rounding down would give 0, which read_line_within takes as a
  // passed deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

LineWait read_line_within(int fd, std::string& line,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::size_t max_bytes) {
  line.clear();
  char buffer[8192];
  for (;;) {
    if (deadline) {
      // Computed anew on each round, so a peer that sends a few bytes at a time cannot stretch the
      // deadline.
      const int wait_ms = poll_timeout_until(*deadline);
      if (wait_ms == 0) return LineWait::kTimedOut;
      struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&pfd, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return LineWait::kFailed;
      }
      if (ready == 0) continue;  // the deadline check above decides
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LineWait::kFailed;
    }
    if (n == 0) return LineWait::kLine;
    const std::string_view read(buffer, static_cast<std::size_t>(n));
    const auto feed = read.find('\n');
    // Without a line feed, `feed` is npos and substr takes the whole chunk.
    line.append(read.substr(0, feed));
    if (line.size() > max_bytes) return LineWait::kTooLong;
    if (feed != std::string_view::npos) return LineWait::kLine;
  }
}

void strip_line_end(std::string& line) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
}

LineReader::LineReader(int fd, std::size_t buffer_size, std::size_t max_line)
    : fd_(fd), buffer_(buffer_size, '\0'), max_line_(max_line) {}

LineReader::Status LineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    const std::string_view pending(buffer_.data() + start_, end_ - start_);
    const auto nl = pending.find('\n');
    const std::size_t take = nl == std::string_view::npos ? pending.size() : nl + 1;
    line.append(pending.substr(0, take));
    start_ += take;
    const std::size_t content = line.size() - (nl != std::string_view::npos ? 1 : 0);
    if (content > max_line_) return Status::kTooLong;
    if (nl != std::string_view::npos) return Status::kLine;
    if (eof_) return line.empty() ? Status::kEnd : Status::kLine;

    ssize_t n;
    do {
      // Reached only once every buffered byte has moved to `line`, so refilling from the front
      // loses nothing.
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno;
      return Status::kError;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    // The next pass finds nothing pending and returns what was collected as the last line, or kEnd
    // if that is empty.
    if (n == 0) eof_ = true;
  }
}

bool LineReader::read_text_line(std::string& line) {
  if (read_line(line) != Status::kLine || !is_valid_utf8(line)) return false;
  strip_line_end(line);
  return true;
}

}  // namespace corvex
