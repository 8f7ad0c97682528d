/*
 * Moves text through raw descriptors and reports failure by errno value, without exceptions of its
 * own. The free functions hold no state. LineReader keeps its unread bytes between start_ and end_
 * of its buffer, so one read may serve several calls of read_line, and bytes it has buffered are
 * no longer there for anyone who reads the descriptor directly.
 */
#include "protocol/io.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvex {

std::string errno_description(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

std::string os_error_text(int err) {
  return errno_description(err) + " (os error " + std::to_string(err) + ")";
}

int write_all(int fd, std::string_view data) {
  // The descriptor's kind is found by trying: send() goes first because only it takes
  // MSG_NOSIGNAL, and ENOTSOCK switches to write() for the rest of the call. Nothing has been
  // written by then, so no byte goes out twice.
  bool socket = true;
  while (!data.empty()) {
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

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    char32_t cp;
    // C0 and C1 are left out because they could only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the text: E2 82 at the very end has extra = 2 and two bytes
    // left, so it is refused.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 passes the bit checks but decodes to 0, below 0x800, and is refused here as
    // overlong.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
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
    // With max_line_ = 4, "abcd" and its line feed pass, while "abcde" is too long whether or not
    // its line feed has arrived.
    const std::size_t content = line.size() - (nl != std::string_view::npos ? 1 : 0);
    if (content > max_line_) return Status::kTooLong;
    if (nl != std::string_view::npos) return Status::kLine;
    if (eof_) return line.empty() ? Status::kEnd : Status::kLine;

    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno;
      return Status::kError;
    }
    // Refilling from the front loses nothing: without a line feed, all pending bytes have already
    // moved into `line`.
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
  }
}

}  // namespace corvex
