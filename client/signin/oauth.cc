#include "client/signin/oauth.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

Result<TokenSet> SignIn::interactive(const ShellHandle& shell, const EndpointConfig& config) {
  auto listener = LoopbackReceiver::bind();
  if (!listener) return Error{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);

  // The window's end (the user closing it, its refusal, its program failing)
  // ends the wait.
  auto made = CancelToken::create();
  if (!made) return Error{made.error()};
  const CancelToken cancel = *made;
  const auto failure = std::make_shared<WindowFailure>();
  const auto on_gone = [cancel, failure](const std::optional<std::string>& why) {
    if (why) failure->set(*why);
    cancel.cancel();
  };
  if (auto opened = LoginWindow::open(shell, request.url, on_gone); !opened) {
    return Error{opened.error()};
  }
  auto params = LoopbackReceiver::receive(*listener, cancel);
  LoginWindow::close(shell);
  if (!params) {
    // A window that never came or broke says so, rather than that the user
    // closed it.
    if (auto why = failure->get()) return Error{std::move(*why)};
    return Error{params.error()};
  }

  // The error is looked at first: a redirect carrying an error and a code fails.
  if (!params->error.empty()) return Error{"授权失败:" + params->error};
  if (params->code.empty()) return Error{kMissingCodeText};
  if (params->state != request.state) return Error{kStateMismatchText};
  return TokenClient::exchange_code(config, params->code, request.redirect_uri,
                                    request.code_verifier);
}

}  // namespace corvex
