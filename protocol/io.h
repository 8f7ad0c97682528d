// Small POSIX I/O pieces that both programs use to speak the helper protocol:
// error texts, whole writes, UTF-8 checks and a buffered line reader.
#pragma once

#include <cstddef>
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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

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
