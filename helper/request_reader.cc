#include "helper/request_reader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "protocol/io.h"

namespace corvex::helper {

RequestRead read_request_line(int connection, std::string& line,
                              std::chrono::steady_clock::time_point deadline,
                              std::size_t max_bytes) {
  line.clear();
  char buffer[8192];
  for (;;) {
    const int wait_ms = poll_timeout_until(deadline);
    if (wait_ms == 0) return RequestRead::kTimedOut;
    struct pollfd pfd = {.fd = connection, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return RequestRead::kFailed;
    }
    if (ready == 0) continue;  // the deadline check above decides

    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return RequestRead::kFailed;
    }
    if (n == 0) return RequestRead::kLine;

    const auto* feed = static_cast<const char*>(::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - buffer) + 1 : static_cast<std::size_t>(n);
    line.append(buffer, take);
    if (line.size() - (feed ? 1 : 0) > max_bytes) return RequestRead::kTooLong;
    if (feed) return RequestRead::kLine;
  }
}

}  // namespace corvex::helper
