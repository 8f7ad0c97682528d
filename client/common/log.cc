#include "client/common/log.h"

#include <unistd.h>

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
