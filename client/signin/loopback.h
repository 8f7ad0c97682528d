// The loopback listener that receives the identity server's redirect at the
// end of an interactive sign-in.
//
// Not a general HTTP server: one connection per sign-in attempt, one read of
// at most 4096 bytes, one fixed reply, no keep-alive. The listener belongs to
// the sign-in attempt (the caller owns the UniqueFd) and is closed when the
// attempt ends; after one handled connection it is never accepted from again.
//
// `receive` blocks its (worker) thread. It ends early when the attempt's
// CancelToken is cancelled from any thread (the login window does so when the
// user closes it) or when its time limit passes, so an abandoned attempt does
// not hold the connect flow for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/result.h"
#include "protocol/unique_fd.h"

namespace corvex {

// The three query parameters of the redirect; empty when absent.
struct CallbackParams {
  std::string code;
  std::string state;
  std::string error;

  friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

// A cancellation signal shared by copies: any copy may cancel from any
// thread, and `receive` wakes up at once. Backed by an eventfd that the wait
// polls together with the sockets. Cancelling is sticky.
class CancelToken {
 public:
  // Fails only when no eventfd can be made (the operating system's text).
  static Result<CancelToken> create();

  void cancel() const noexcept;
  bool cancelled() const noexcept;
  // Readable once cancelled; for poll().
  int fd() const noexcept;

 private:
  struct Shared;
  explicit CancelToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

class LoopbackReceiver {
 public:
  static constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::minutes(10);
  static constexpr std::size_t kRequestBufferSize = 4096;

  // Error texts when the wait ends without a request.
  static constexpr std::string_view kCancelledText = "登录已取消(登录窗口已关闭)";
  static constexpr std::string_view kTimedOutText = "等待登录回调超时";
  // The request line is missing or has fewer than two fields.
  static constexpr std::string_view kUnparsableText = "无法解析回调请求";

  // An IPv4 listener on 127.0.0.1 with a kernel-chosen port. The error is the
  // operating system's text for the failed step.
  static Result<LoopbackListener> bind();

  // Accepts one connection, reads its request once, answers any parsable
  // request with the completion page, closes the connection and returns the
  // parameters. `limit` bounds the whole wait (for the connection and for
  // its first bytes).
  static Result<CallbackParams> receive(const LoopbackListener& listener,
                                        const CancelToken& cancel,
                                        std::chrono::milliseconds limit = kDefaultWaitLimit);

  // The parameters of a received request's bytes, or nothing when the
  // request line has fewer than two fields.
  static std::optional<CallbackParams> parse_request(std::string_view bytes);

  // "%" and two hexadecimal digits become that byte; any other "%" is kept;
  // "+" stays "+". The result is raw bytes, not necessarily UTF-8.
  static std::string percent_decode(std::string_view value);

  // The fixed HTML page (186 bytes) and the whole reply with its headers.
  static std::string_view completion_page();
  static const std::string& reply();
};

}  // namespace corvex
