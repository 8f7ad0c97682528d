#include "client/common/log.h"

#include <unistd.h>

#include <string>

#include "protocol/io.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

// One write per line, so lines from different threads never interleave.
void emit(int fd, std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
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
