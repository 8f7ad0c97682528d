#include "client/signin/oauth.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/common/utf8.h"
#include "client/signin/authorization.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"

namespace corvex {
namespace {

// Why the window went, when it went wrong: written on the UI thread before
// the wait is cancelled, read by the attempt once the wait has ended.
class WindowFailure {
 public:
  void set(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace

Result<TokenSet> SignIn::interactive(const ShellHandle& shell, const EndpointConfig& config,
                                     const CancelToken* stop) {
  auto listener = LoopbackReceiver::bind();
  if (!listener) return Error{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);

  // The window's end (the user closing it, its refusal, its program failing)
  // ends the wait, and so does the caller's stop.
  auto made = CancelToken::create();
  if (!made) return Error{made.error()};
  const CancelToken window_gone = *made;
  std::vector<CancelToken> wake = {window_gone};
  if (stop != nullptr) wake.push_back(*stop);
  const auto failure = std::make_shared<WindowFailure>();
  const auto on_gone = [window_gone, failure](const std::optional<std::string>& why) {
    if (why) failure->set(*why);
    window_gone.cancel();
  };
  if (auto opened = LoginWindow::open(shell, request.url, on_gone); !opened) {
    return Error{opened.error()};
  }
  // Only the redirect that carries this attempt's state comes back: a stray
  // request to the port is answered and does not end the attempt.
  auto params = LoopbackReceiver::receive(*listener, request.state, wake);
  LoginWindow::close(shell);
  if (!params) {
    // A window that never came or broke says so, rather than that the user
    // closed it.
    if (auto why = failure->get()) return Error{std::move(*why)};
    return Error{params.error()};
  }

  // The error is looked at first: a redirect carrying an error and a code
  // fails. Its text comes from outside and goes to the log.
  if (!params->error.empty()) return Error{"授权失败:" + escape_control_characters(params->error)};
  if (params->code.empty()) return Error{kMissingCodeText};
  return TokenClient::exchange_code(config, params->code, request.redirect_uri, request.code_verifier,
                                    TokenClient::kTimeout, stop);
}

}  // namespace corvex
