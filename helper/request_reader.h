// Reads the one request line of a connection, within bounds: every local
// user can reach the helper, so neither the line's length nor the time a peer
// takes to send it may be left open.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace corvex::helper {

// A request is a few hundred bytes; this leaves ample room.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// From the end of the peer check to the request's line feed. The client
// sends its line at once; a peer that has not sent it by then is only
// holding a place.
inline constexpr std::chrono::seconds kRequestTimeout{2};

enum class RequestRead {
  kLine,      // `line` holds the bytes up to and including the first line
              // feed, or everything up to the end of the stream (maybe none)
  kTooLong,   // more than the allowed bytes before a line feed
  kTimedOut,  // the deadline passed first
  kFailed,    // a read or wait failed
};

// Reads through an 8192-byte buffer until the first line feed, the end of the
// stream, `max_bytes` (line feed not counted) or `deadline`. Bytes that came
// after the line feed in the same read are dropped: one request per
// connection.
RequestRead read_request_line(int connection, std::string& line,
                              std::chrono::steady_clock::time_point deadline,
                              std::size_t max_bytes = kMaxRequestBytes);

}  // namespace corvex::helper
