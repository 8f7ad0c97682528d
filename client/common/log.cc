#include "client/common/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "base/io.h"
#include "client/common/utf8.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

struct Kept {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// Never destroyed: workers may still log while the process exits.
Kept& kept() {
  static auto* kept = new Kept;
  return *kept;
}

// The moment a line was logged, in local time with its offset from UTC and
// to the millisecond ("2027-01-03 18:04:05.123 +0100"): support reads the
// kept lines next to the journal and other machines' logs.
std::string time_stamp(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return "?";
  char day[32];
  char zone[8];
  if (std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local) == 0 ||
      std::strftime(zone, sizeof zone, "%z", &local) == 0) {
    return "?";
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s.%03d %s", day, static_cast<int>(millis), zone);
  return stamp;
}

// One write per line, so lines from different threads never interleave.
// Much of what is logged is outside text (the tunnel program's output, a
// server's answer, a system's error), so control characters are escaped
// here, for every line: none can end the line early or steer the terminal.
void emit(int fd, std::string_view prefix, std::string_view text) {
  const std::string safe = escape_control_characters(text);
  std::string line;
  line.reserve(prefix.size() + safe.size() + 1);
  line.append(prefix).append(safe).push_back('\n');
  (void)write_all(fd, line);  // nowhere to report a failed log write
  line.pop_back();
  // The terminal's lines stay as they were, "[corvex] " first: the
  // session's journal stamps each line itself, and scripts match the
  // prefix at the start of a line. The kept lines have no such keeper.
  line.insert(0, time_stamp(std::chrono::system_clock::now()) + " ");
  Kept& store = kept();
  const std::lock_guard lock(store.mutex);
  if (store.lines.size() == kKeptLogLines) store.lines.pop_front();
  store.lines.push_back(std::move(line));
}

}  // namespace

void log_info(std::string_view text) { emit(STDOUT_FILENO, "[corvex] ", text); }
void log_error(std::string_view text) { emit(STDERR_FILENO, "[corvex] ", text); }
std::vector<std::string> recent_log_lines() {
  Kept& store = kept();
  const std::lock_guard lock(store.mutex);
  return {store.lines.begin(), store.lines.end()};
}

void log_tunnel_line(std::string_view line) {
  static const std::string prefix = std::string("[") + protocol::kTunnelProgram + "] ";
  emit(STDOUT_FILENO, prefix, line);
}

}  // namespace corvex
