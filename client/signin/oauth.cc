#include "client/signin/oauth.h"

#include <vector>

#include "client/common/utf8.h"
#include "client/signin/authorization.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"

namespace corvex {

Result<TokenSet> SignIn::interactive(const ShellHandle& shell, const EndpointConfig& config,
                                     const CancelToken* stop) {
  auto listener = LoopbackReceiver::bind();
  if (!listener) return Error{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);

  // The window's end (the user closing it, or its refusal) ends the wait,
  // and so does the caller's stop.
  auto made = CancelToken::create();
  if (!made) return Error{made.error()};
  const CancelToken window_gone = *made;
  std::vector<CancelToken> wake = {window_gone};
  if (stop != nullptr) wake.push_back(*stop);
  if (auto opened = LoginWindow::open(shell, request.url, [window_gone] { window_gone.cancel(); }); !opened) {
    return Error{opened.error()};
  }
  // Only the redirect that carries this attempt's state comes back: a stray
  // request to the port is answered and does not end the attempt.
  auto params = LoopbackReceiver::receive(*listener, request.state, wake);
  LoginWindow::close(shell);
  if (!params) return Error{params.error()};

  // The error is looked at first: a redirect carrying an error and a code
  // fails. Its text comes from outside and goes to the log.
  if (!params->error.empty()) return Error{"授权失败:" + escape_control_characters(params->error)};
  if (params->code.empty()) return Error{kMissingCodeText};
  return TokenClient::exchange_code(config, params->code, request.redirect_uri, request.code_verifier,
                                    TokenClient::kTimeout, stop);
}

}  // namespace corvex
