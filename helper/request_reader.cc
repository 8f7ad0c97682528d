/*
 * Leaves the reading to read_line_within; the deadline is a point in time the caller sets.
 */
#include "helper/request_reader.h"

namespace corvex::helper {

LineWait read_request_line(int connection, std::string& line,
                           std::chrono::steady_clock::time_point deadline, std::size_t max_bytes) {
  return read_line_within(connection, line, deadline, max_bytes);
}

}  // namespace corvex::helper
