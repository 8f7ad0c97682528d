// Reads the one request line of a connection, within bounds: every local
// user can reach the helper, so neither the line's length nor the time a peer
// takes to send it may be left open.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/io.h"

namespace corvex::helper {

// A request is a few hundred bytes; this leaves ample room.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// From the end of the peer check to the request's line feed. The client
// sends its line at once; a peer that has not sent it by then is only
// holding a place.
inline constexpr std::chrono::seconds kRequestTimeout{2};

// The request line (without its line feed), read as read_line_within reads
// it. Bytes that came after the line feed are dropped: one request per
// connection.
LineWait read_request_line(int connection, std::string& line,
                           std::chrono::steady_clock::time_point deadline,
                           std::size_t max_bytes = kMaxRequestBytes);

}  // namespace corvex::helper
