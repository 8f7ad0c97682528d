// Captures this process's standard output and standard error (the
// descriptors, so writes of every thread and of inheriting children count)
// while still passing every byte on to the original streams, so the test
// log shows everything.
//
// The client's log lines are written whole, one write each, so they arrive
// whole; the lines it is asked for are only those of the client's log
// ("[corvex] …" and "[openfortivpn] …"), whatever GoogleTest prints in
// between.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace corvex::test {

class OutputCapture {
 public:
  OutputCapture();   // throws when the streams cannot be redirected
  ~OutputCapture();  // restores both streams
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The client's log lines written so far (everything in the pipe is read
  // first), without their line feeds, in order.
  // Standard output's lines leave out the logged changes of the status
  // line, which status_lines() holds.
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  std::vector<std::string> status_lines() const;

  // Waits until standard output holds the whole line `line` `count` times;
  // false after the wait limit of the helper fixture.
  bool wait_for_out(const std::string& line, int count = 1) const;

 private:
  struct Stream {
    explicit Stream(int which) : fd(which) {}
    int fd;
    UniqueFd saved;  // the original, where everything is passed on
    UniqueFd read;
    std::string text;
    std::thread reader;
  };
  void redirect(Stream& stream);
  void pump(Stream& stream);
  std::vector<std::string> lines(const Stream& stream, bool status) const;
  std::vector<std::string> settled_lines(const Stream& stream, bool status) const;

  UniqueFd wake_;  // eventfd: tells the readers to finish
  Stream out_{1};
  Stream err_{2};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace corvex::test
