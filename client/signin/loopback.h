// The loopback listener that receives the identity server's redirect at the
// end of an interactive sign-in.
//
// Not a general HTTP server: it waits for the one request that carries the
// sign-in attempt's state, reads each connection once (at most 4096 bytes),
// and answers it with "303 See Other" to a clean "/done", no keep-alive, so
// that the code and the state leave the address bar, the tab's title and
// the history. After the attempt the listener stays a while (serve_after):
// "/done" then shows what became of the redirect, and a redirect of the
// attempt that comes only now gets a page saying that the attempt has ended. Any other local
// process can see the port and connect first, so every other request (another path, no or another
// state, unparsable bytes) gets a 400 answer and the wait goes on, and a connection that sends
// nothing is dropped after its read limit. Only this user's connections count at all: another
// user's are closed at once, unanswered (loopback_peer.h). The listener belongs to the sign-in
// attempt (the caller owns the UniqueFd) and is closed when the attempt ends.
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
  // What the last page says: signed in (the connection follows), refused
  // by the identity server (an error redirect), or the attempt has ended
  // without its redirect.
  enum class Outcome { kSignedIn, kRefused, kEnded };
  // How long the listener answers after its attempt.
  static constexpr std::chrono::milliseconds kAfterPagesLimit = std::chrono::minutes(5);
  static constexpr std::string_view kDonePath = "/done";
  static constexpr std::string_view kEndedPath = "/ended";

  // Error texts when the wait ends without the redirect.
  static constexpr std::string_view kCancelledText = "登录已取消(登录窗口已关闭)";
  static constexpr std::string_view kTimedOutText = "等待登录回调超时";

  // An IPv4 listener on 127.0.0.1 with a kernel-chosen port. The error is the
  // operating system's text for the failed step.
  static Result<LoopbackListener> bind();

  // Accepts connections until one sends a parsable request whose `state` is
  // `expected_state` (byte for byte, not empty), answers it with the
  // redirect to "/done" (redirect_reply) and returns its parameters,
  // whatever they say otherwise (an `error` included). Every other request
  // is answered with 400; a connection that sends nothing within
  // `read_limit` is closed. `limit` bounds the whole wait. `page` is kept
  // for the callers' symmetry with serve_after.
  static Result<CallbackParams> receive(const LoopbackListener& listener,
                                        std::string_view expected_state,
                                        const std::vector<CancelToken>& cancel,
                                        std::chrono::milliseconds limit = kDefaultWaitLimit,
                                        std::chrono::milliseconds read_limit = kConnectionReadLimit,
                                        Page page = Page::kWindow);

  // The parameters of a received request's bytes, or nothing when the
  // request line has fewer than two fields.
  static std::optional<CallbackParams> parse_request(std::string_view bytes);

  // After the attempt, on a detached thread that owns `listener` from now
  // on, for `limit`: "/done" gets `done` (a done_page), "/ended" the page of
  // an ended attempt, a redirect that carries `state` the redirect to
  // "/ended", every other request 400. Only this user's connections are
  // served, as during the attempt.
  static void serve_after(LoopbackListener listener, std::string state, std::string done, Page page,
                          std::chrono::milliseconds limit = kAfterPagesLimit);

  // The page "/done" shows, as a whole HTTP reply: signed in ("已登录,
  // Corvex 正在连接…"), "登录未完成:" with the redirect's `error` in words
  // (never the server's own text), or an attempt that has ended.
  static std::string done_reply(Page page, Outcome outcome, std::string_view error = {});
  // The HTML of the signed-in page (in the browser it says that the tab may
  // be closed).
  static std::string completion_page(Page page = Page::kWindow);
  // The answer to the attempt's redirect.
  static std::string_view redirect_reply();
  // The answer to every other request.
  static std::string_view refusal();
};

}  // namespace corvex
