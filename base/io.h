// Small POSIX I/O pieces that both programs use to speak the helper protocol:
// error texts, whole writes, deadlines for poll(2), a bounded read of a
// connection's one line and a buffered line reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// The system's description of an error number, e.g. "No such file or directory".
std::string errno_description(int err);
// The description followed by " (os error N)": the form error texts take
// throughout this system, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Writes all of `data`, retrying on EINTR and short writes. On a socket the
// write never raises SIGPIPE. Returns 0 on success or the errno of the failure.
int write_all(int fd, std::string_view data);

// Everything a descriptor holds up to its end (a small file of the system
// or of an administrator), retrying on EINTR. Nothing when a read fails
// (errno says why) or when it holds more than `limit` bytes (errno EFBIG).
std::optional<std::string> read_to_end_within(int fd, std::size_t limit);

// The poll(2) timeout that waits until `deadline`: the milliseconds left,
// rounded up so that a wait never ends just short of it (at most INT_MAX),
// and 0 once it has passed.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);

enum class LineWait {
  kLine,      // `line` holds the bytes before the first line feed, or all of
              // them up to the end of the stream (maybe none)
  kTooLong,   // more than `max_bytes` before a line feed
  kTimedOut,  // the deadline passed first
  kFailed,    // a read or a wait failed; errno says why
};

// The one line a peer sends on a connection, read within bounds: until the
// first line feed, the end of the stream, `max_bytes` (line feed not counted)
// or `deadline` (none: without a time bound). Bytes that came after the line
// feed are dropped: one line per connection.
LineWait read_line_within(int fd, std::string& line,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::size_t max_bytes);

// Removes one trailing line feed and one carriage return just before it.
void strip_line_end(std::string& line);

// Reads lines from a descriptor it does not own, through a fixed-size buffer.
// A line longer than `max_line` bytes (line feed not counted) is reported as
// kTooLong instead of being collected without bound.
class LineReader {
 public:
  enum class Status {
    kLine,     // `line` holds the next line, with its line feed if it had one
    kEnd,      // end of stream, nothing more
    kError,    // read error other than EINTR
    kTooLong,  // more than `max_line` bytes without a line feed
  };

  explicit LineReader(int fd, std::size_t buffer_size = 8192,
                      std::size_t max_line = std::string::npos);

  // A last line without a line feed is returned as a line; the call after it
  // reports kEnd.
  Status read_line(std::string& line);

  // The one way lines of text are read from a stream: the next line without
  // its line end (see strip_line_end). False at the end of the stream, at a
  // read error, at a line longer than `max_line` and at a line that is not
  // valid UTF-8; the stream is not to be read as text after that.
  bool read_text_line(std::string& line);

  // errno of the last kError.
  int last_error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t max_line_;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace corvex
