// One complete interactive sign-in: the authorization code flow with PKCE
// and a loopback redirect, shown in the login window.
//
// Blocking; runs on the connect flow's worker thread, never on the UI
// thread. The attempt owns its listener, its authorization request and the
// redirect's parameters, and drops them all when it returns; the listener is
// closed on every path.
#pragma once

#include "client/common/cancel_token.h"
#include "client/shell/shell.h"
#include "client/signin/token_client.h"
#include "client/common/endpoints.h"
#include "protocol/result.h"

namespace corvex {

class SignIn {
 public:
  static constexpr char kMissingCodeText[] = "回调未带 code";

  // Binds the listener, opens the login window on the authorization URL,
  // waits for the redirect that carries the attempt's state, closes the
  // window, checks error and code, and exchanges the code. The wait ends
  // early with an error text when the user closes the window first, or when
  // `stop` (when given) is cancelled; the window is then closed as well. A
  // window that could not be opened, or whose program failed, ends it with a
  // text of its own.
  static Result<TokenSet> interactive(const ShellHandle& shell, const EndpointConfig& config,
                                      const CancelToken* stop = nullptr);
};

}  // namespace corvex
