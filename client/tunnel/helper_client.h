// The tray client's side of the helper control protocol.
//
// Every call opens one fresh connection to the helper's socket, sends one
// request and closes the connection before it returns; HelperClient itself
// holds nothing but the socket path, so one instance may be used from any
// number of threads at once. All calls block the calling thread and write
// nothing to the terminal: the caller reports outcomes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/messages.h"
#include "protocol/tunnel_credentials.h"

namespace corvex {

// How a tunnel session ended.
struct SessionOutcome {
  enum class Kind {
    kConnectFailed,  // text: "连助手失败: " and the system's error text
    kSendFailed,     // text: the system's error text of the failed write
    kRefused,        // text: the reply line that carried the helper's error object
    kEnded,          // the helper's stream ended or could not be read; text empty
    kStopped,        // `on_open` said no: nothing was sent; text empty
  };

  Kind kind;
  std::string text;

  bool operator==(const SessionOutcome&) const = default;
};

// A status query or a disconnect request waits at most this long for each of
// connecting, writing and reading its reply, so that a helper which accepts
// but never answers can hold up neither the connect flow nor quitting.
inline constexpr std::chrono::milliseconds kRequestTimeLimit = std::chrono::seconds(5);
// The longest reply line to a status or disconnect request, and the longest
// line of tunnel output, that the client takes in.
inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::size_t kMaxOutputLineBytes = 64 * 1024;

class HelperClient {
 public:
  // Receives each tunnel output line without its line end; the view is valid
  // only during the call.
  using LineHandler = std::function<void(std::string_view line)>;

  explicit HelperClient(std::string socket_path = protocol::kSocketPath);

  // True when the socket path exists (symbolic links followed). Connects to
  // nothing: a socket file without a listening helper counts as available.
  bool is_available() const;

  // True only when the helper answers that it holds a running tunnel; every
  // failure, including running out of `limit` (none: wait without bound),
  // gives false.
  bool query_running(std::optional<std::chrono::milliseconds> limit = kRequestTimeLimit) const;
  // True only when the helper answers that its running tunnel carries all
  // IPv4 and it keeps IPv6 from leaving beside it; a helper that does not
  // know of this, and every failure, give false.
  bool query_ipv6_blocked(std::chrono::milliseconds limit = kRequestTimeLimit) const;

  // Asks the helper to stop its tunnel. Done only when the helper answered
  // {"ok":true}; otherwise the error says why not (no connection, the
  // request not written, no answer within `limit`, or the answer itself).
  Status request_disconnect(std::chrono::milliseconds limit = kRequestTimeLimit) const;

  // Sends the connect request and hands every line of the tunnel's output to
  // `on_line` until the helper closes the stream, which it does when the
  // tunnel has ended; stop a session with request_disconnect() from another
  // thread. There is no time limit: the connection is the tunnel's lifeline,
  // and returning (or unwinding out of `on_line`) closes it, which makes the
  // helper stop the tunnel. A line longer than kMaxOutputLineBytes, like one
  // that is not UTF-8, ends the session as a read failure does. The request
  // always asks for the default realm (protocol::kDefaultRealm).
  // `on_open`, when given, is called with the connected socket before the
  // request is written (the last moment a stop can keep the tunnel from
  // starting); when it gives false, nothing is sent and the session is
  // Stopped.
  SessionOutcome run_session(const protocol::TunnelCredentials& request, const LineHandler& on_line,
                             const std::function<bool(int socket)>& on_open = {}) const;

 private:
  // The helper's answer to `status`; nothing on any failure.
  std::optional<protocol::Reply> query_status(std::optional<std::chrono::milliseconds> limit) const;

  std::string socket_path_;
};

}  // namespace corvex
