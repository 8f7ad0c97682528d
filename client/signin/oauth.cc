#include "client/signin/oauth.h"

#include "client/signin/authorization.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"

namespace corvex {

Result<TokenSet> SignIn::interactive(const ShellHandle& shell, const EndpointConfig& config) {
  auto listener = LoopbackReceiver::bind();
  if (!listener) return Error{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);

  // The window's end (the user closing it, or its refusal) ends the wait.
  auto made = CancelToken::create();
  if (!made) return Error{made.error()};
  const CancelToken cancel = *made;
  if (auto opened = LoginWindow::open(shell, request.url, [cancel] { cancel.cancel(); }); !opened) {
    return Error{opened.error()};
  }
  auto params = LoopbackReceiver::receive(*listener, cancel);
  LoginWindow::close(shell);
  if (!params) return Error{params.error()};

  // The error is looked at first: a redirect carrying an error and a code fails.
  if (!params->error.empty()) return Error{"授权失败:" + params->error};
  if (params->code.empty()) return Error{kMissingCodeText};
  if (params->state != request.state) return Error{kStateMismatchText};
  return TokenClient::exchange_code(config, params->code, request.redirect_uri,
                                    request.code_verifier);
}

}  // namespace corvex
