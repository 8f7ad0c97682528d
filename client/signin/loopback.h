// The loopback listener that receives the identity server's redirect at the
// end of an interactive sign-in.
//
// Not a general HTTP server: it waits for the one request that carries the
// sign-in attempt's state, reads each connection once (at most 4096 bytes),
// and answers with a fixed page, no keep-alive. Any other local process can
// see the port and connect first, so every other request (another path, no
// or another state, unparsable bytes) gets a 400 answer and the wait goes
// on, and a connection that sends nothing is dropped after its read limit.
// Only this user's connections count at all: another user's are closed at
// once, unanswered (loopback_peer.h).
// The listener belongs to the sign-in attempt (the caller owns the UniqueFd)
// and is closed when the attempt ends.
//
// `receive` blocks its (worker) thread. It ends early when one of its
// CancelTokens is cancelled from any thread (the login window's, when the
// user closes it; the connect flow's, when the user disconnects) or when its
// time limit passes, so an abandoned attempt does not hold the connect flow
// for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "client/common/cancel_token.h"

namespace corvex {

// The three query parameters of the redirect; empty when absent.
struct CallbackParams {
  std::string code;
  std::string state;
  std::string error;

  friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

class LoopbackReceiver {
 public:
  static constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::minutes(10);
  // How long one connection may take to send its request.
  static constexpr std::chrono::milliseconds kConnectionReadLimit = std::chrono::seconds(5);
  static constexpr std::size_t kRequestBufferSize = 4096;
  // Connections waiting for their request at once; beyond it the oldest goes.
  static constexpr std::size_t kMaxPendingConnections = 16;

  // Where the sign-in ran, and so which completion page it gets.
  enum class Page { kWindow, kBrowser };

  // Error texts when the wait ends without the redirect.
  static constexpr std::string_view kCancelledText = "登录已取消(登录窗口已关闭)";
  static constexpr std::string_view kTimedOutText = "等待登录回调超时";

  // An IPv4 listener on 127.0.0.1 with a kernel-chosen port. The error is the
  // operating system's text for the failed step.
  static Result<LoopbackListener> bind();

  // Accepts connections until one sends a parsable request whose `state` is
  // `expected_state` (byte for byte, not empty), answers it with the
  // completion page and returns its parameters, whatever they say otherwise
  // (an `error` included), with the completion page for `page`. Every other request is answered
  // with 400; a connection that sends nothing within `read_limit` is closed. `limit` bounds the
  // whole wait.
  static Result<CallbackParams> receive(const LoopbackListener& listener,
                                        std::string_view expected_state,
                                        const std::vector<CancelToken>& cancel,
                                        std::chrono::milliseconds limit = kDefaultWaitLimit,
                                        std::chrono::milliseconds read_limit = kConnectionReadLimit,
                                        Page page = Page::kWindow);

  // The parameters of a received request's bytes, or nothing when the
  // request line has fewer than two fields.
  static std::optional<CallbackParams> parse_request(std::string_view bytes);

  // The fixed HTML page (186 bytes in the window; in the browser it says
  // that the tab may be closed) and the whole reply with its headers.
  static std::string_view completion_page(Page page = Page::kWindow);
  static const std::string& reply(Page page = Page::kWindow);
  // The answer to every other request.
  static std::string_view refusal();
};

}  // namespace corvex
