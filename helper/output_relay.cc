/*
 * Moves the output of two pipes to a client socket on one thread. run() polls both pipes and the
 * stop eventfd, passes what it reads through that stream's LineCutter, and hands each finished
 * line first to the observer, then to send_within. Giving up the client or a stream ends only the
 * sending; reading goes on. finish() waits for done_, which run() sets on its way out, while the
 * destructor signals stop_ at once; both end in stop_and_join().
 */
#include "helper/output_relay.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/io.h"
#include "base/utf8.h"

namespace corvex::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `data` to the socket before `deadline`, without ever
// blocking in the write itself, unless `stop` becomes readable first.
bool send_within(int socket, std::string_view data, Clock::time_point deadline, int stop) {
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only EAGAIN, a full socket buffer, is worth waiting for; any other error gives the client
    // up.
    if (n == 0 || errno != EAGAIN) return false;
    const int wait_ms = poll_timeout_until(deadline);
    if (wait_ms == 0) return false;
    struct pollfd fds[2] = {{.fd = socket, .events = POLLOUT, .revents = 0},
                            {.fd = stop, .events = POLLIN, .revents = 0}};
    // After a timeout or EINTR the loop tries send once more, and the deadline check above ends
    // the wait.
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && fds[1].revents != 0) return false;
  }
  return true;
}

// One of the program's two streams as the relay reads it.
struct Stream {
  // A reference, so resetting it at end of stream closes the relay's own descriptor.
  UniqueFd& pipe;
  LineCutter lines{};
  bool relaying = true;  // until a line that is not UTF-8
};

}  // namespace

std::optional<std::string> LineCutter::take_line(std::string_view& input) {
  while (!input.empty()) {
    const auto feed = input.find('\n');
    const std::string_view chunk = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    if (skipping_) {
      if (feed != std::string_view::npos) skipping_ = false;
      continue;
    }
    // Cannot wrap, as pending_ never outgrows max_line_. With max_line_ 8, "abcdef" pending and
    // "ghij" arriving, room is 2 and "abcdefgh" is returned.
    const std::size_t room = max_line_ - pending_.size();
    if (chunk.size() > room) {
      pending_.append(chunk.substr(0, room));
      // Drop a sequence the cut left incomplete.
      pending_.resize(pending_.size() - incomplete_utf8_tail(pending_));
      // When the chunk ended in a line feed, the excess is already consumed and skipping would
      // swallow the next line.
      skipping_ = feed == std::string_view::npos;
      return std::exchange(pending_, {});
    }
    pending_.append(chunk);
    if (feed != std::string_view::npos) {
      // Checked on pending_, not chunk, because the carriage return may have come with an earlier
      // read.
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      return std::exchange(pending_, {});
    }
  }
  return std::nullopt;
}

std::optional<std::string> LineCutter::take_rest() {
  // After a cut pending_ is empty, so the dropped tail of an overlong line is not returned as a
  // line.
  const bool open_line = !pending_.empty();
  skipping_ = false;
  if (!open_line) return std::nullopt;
  return std::exchange(pending_, {});
}

OutputRelay::OutputRelay(UniqueFd output, UniqueFd errors, int client, LineObserver observer)
    : output_(std::move(output)),
      errors_(std::move(errors)),
      client_(client),
      observer_(std::move(observer)) {
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Started last, since run() uses stop_ and the other members at once.
  thread_ = std::thread([this] { run(); });
}

OutputRelay::~OutputRelay() { stop_and_join(); }

void OutputRelay::finish(std::chrono::milliseconds limit) {
  {
    std::unique_lock guard(lock_);
    ended_.wait_for(guard, limit, [&] { return done_; });
  }
  stop_and_join();
}

void OutputRelay::stop_and_join() {
  // Already joined when finish() ran before the destructor; the second call then does nothing.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);  // an eventfd write of 1 cannot fail here
  thread_.join();
}

void OutputRelay::run() noexcept {
  try {
    Stream streams[] = {{output_}, {errors_}};
    bool client_ok = true;
    const auto relay = [&](Stream& stream, std::string& line) {
      if (!client_ok || !stream.relaying) return;
      if (!is_valid_utf8(line)) {
        stream.relaying = false;
        return;
      }
      line.push_back('\n');
      // Each line gets a fresh time limit; a failure here ends sending for both streams.
      client_ok = send_within(client_, line, Clock::now() + kRelayWriteLimit, stop_.get());
    };
    const auto deliver = [&](Stream& stream, std::string line) {
      if (observer_) {
        try {
          observer_(line);
        } catch (...) {
          // What the observer makes of a line is its own affair; the relay goes on.
        }
      }
      relay(stream, line);
    };
    char buffer[8192];
    for (;;) {
      struct pollfd fds[3];
      bool any_open = false;
      for (std::size_t i = 0; i < 2; ++i) {
        fds[i] = {.fd = streams[i].pipe.get(), .events = POLLIN, .revents = 0};
        any_open = any_open || streams[i].pipe;
      }
      if (!any_open) break;
      fds[2] = {.fd = stop_.get(), .events = POLLIN, .revents = 0};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      for (std::size_t i = 0; i < 2; ++i) {
        // Hang-up and error bits count too: the read below then reports the end.
        if (fds[i].revents == 0) continue;
        Stream& stream = streams[i];
        const ssize_t n = ::read(stream.pipe.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          if (auto last = stream.lines.take_rest()) deliver(stream, std::move(*last));
          stream.pipe.reset();  // poll skips a negative descriptor
          continue;
        }
        // A view into buffer; take_line copies an unfinished line into pending_ before the next
        // read overwrites it.
        std::string_view input(buffer, static_cast<std::size_t>(n));
        while (auto line = stream.lines.take_line(input)) deliver(stream, std::move(*line));
      }
    }
  } catch (...) {
    // Out of memory for a line: stop relaying as at a read error.
  }
  // Reached from every exit of the loop, so the pipes are closed before finish() is told that the
  // relay is done.
  output_.reset();
  errors_.reset();
  std::lock_guard guard(lock_);
  done_ = true;
  ended_.notify_all();
}

}  // namespace corvex::helper
