/*
 * Joins prefix, text and line feed in one string, so a single write_all call carries them.
 */
#include "helper/log.h"

#include <unistd.h>

#include <string>

#include "base/io.h"

namespace corvex::helper {

void log_line(std::string_view text) {
  std::string line = "[corvex-helper] ";
  line.append(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace corvex::helper
