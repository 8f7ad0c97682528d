// One complete interactive sign-in: the authorization code flow with PKCE
// and a loopback redirect, shown in the login window.
//
// Blocking; runs on the connect flow's worker thread, never on the UI
// thread. The attempt owns its listener, its authorization request and the
// redirect's parameters, and drops them all when it returns; the listener is
// closed on every path.
#pragma once

#include "client/shell/shell.h"
#include "client/signin/token_client.h"
#include "client/tunnel/endpoints.h"
#include "protocol/result.h"

namespace corvex {

class SignIn {
 public:
  static constexpr char kMissingCodeText[] = "回调未带 code";
  static constexpr char kStateMismatchText[] = "state 不匹配(可能的 CSRF)";

  // Binds the listener, opens the login window on the authorization URL,
  // waits for the redirect, closes the window, checks error, code and state,
  // and exchanges the code. The wait ends early with an error text when the
  // user closes the window first, and with a text of its own when the window
  // could not be opened or its program failed.
  static Result<TokenSet> interactive(const ShellHandle& shell, const EndpointConfig& config);
};

}  // namespace corvex
