// The tunnel program's output on its way to the client: both of its
// streams, line by line, on one thread of their own, so that nothing the
// client does (reading slowly, not at all) can hold up the reaping of the
// program, and nothing the program writes (an endless line) can make the
// helper buffer without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace corvex::helper {

// The longest output line relayed whole; a longer one is cut to this.
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;
// How long one line may take to reach a client that has stopped reading
// before the relay gives that client up.
inline constexpr std::chrono::seconds kRelayWriteLimit{5};

// Splits a byte stream into lines without ever holding more than one line
// of at most `max_line` bytes.
class LineCutter {
 public:
  explicit LineCutter(std::size_t max_line = kMaxOutputLine) : max_line_(max_line) {}

  // Takes bytes from the front of `input` until a line is complete and
  // returns it without its line feed and a carriage return just before it;
  // nothing once `input` is used up with the line still open. A line longer
  // than `max_line` bytes is returned as its first `max_line` bytes, less a
  // UTF-8 sequence the cut would split, without waiting for its end; the
  // rest of it, up to its line feed, is dropped.
  std::optional<std::string> take_line(std::string_view& input);

  // At the end of the stream: the last line, when it had no line feed.
  std::optional<std::string> take_rest();

 private:
  const std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // past a cut, until the line feed
};

// Relays the tunnel program's standard output and standard error to the
// client's connection, each line with its line feed in one write so that
// lines of the two streams never mix; apart from that they interleave as
// they arrive. A stream stops being relayed at its first line that is not
// UTF-8, and the client is given up when a line takes longer than
// kRelayWriteLimit to write or a write fails; either way the pipes are
// still read to their end (drained), so that the program is never blocked
// by a full pipe.
class OutputRelay {
 public:
  // Sees every whole line of either stream on the relay's thread before the
  // line is relayed (so that what it does about a line is done by the time
  // the client reads it), also lines no longer relayed and after the client
  // is gone.
  using LineObserver = std::function<void(std::string_view line)>;

  // Starts the relay thread. Throws std::system_error when the thread or
  // its stop event cannot be made; the pipes are closed then. `client` must
  // stay open until finish() has returned.
  OutputRelay(UniqueFd output, UniqueFd errors, int client, LineObserver observer = {});
  ~OutputRelay();  // stops relaying at once if finish() was not called
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // Waits up to `limit` for both streams to end and their lines to be
  // written (a process that has exited may still have lines in its pipes),
  // then stops the relay, closing the pipes, and joins its thread. A
  // descendant of the program that keeps a pipe open cannot hold this up
  // for longer.
  void finish(std::chrono::milliseconds limit);

 private:
  void run() noexcept;
  void stop_and_join();

  UniqueFd output_, errors_;
  const int client_;
  const LineObserver observer_;
  UniqueFd stop_;  // an eventfd, readable once the relay is to stop
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by lock_
  std::thread thread_;
};

}  // namespace corvex::helper
