#include "client/common/log.h"

#include <unistd.h>

#include <string>

#include "client/common/utf8.h"
#include "protocol/io.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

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
}

}  // namespace

void log_info(std::string_view text) { emit(STDOUT_FILENO, "[corvex] ", text); }
void log_error(std::string_view text) { emit(STDERR_FILENO, "[corvex] ", text); }
void log_tunnel_line(std::string_view line) {
  static const std::string prefix = std::string("[") + protocol::kTunnelProgram + "] ";
  emit(STDOUT_FILENO, prefix, line);
}

}  // namespace corvex
