// One complete interactive sign-in: the authorization code flow with PKCE
// and a loopback redirect, shown in the login window or in the user's own
// browser (RFC 8252: the redirect to 127.0.0.1 serves both alike).
//
// Blocking; runs on the connect flow's worker thread, never on the UI
// thread. The attempt owns its listener, its authorization request and the
// redirect's parameters, and drops them all when it returns; the listener is
// closed on every path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/endpoints.h"
#include "client/shell/shell.h"
#include "client/signin/token_client.h"

namespace corvex {

// A sign-in that did not end with tokens, and why.
struct SignInError {
  enum class Kind {
    kOther,
    kUnreachable,  // the identity server did not answer the code exchange
    kRefused,      // it refused: an error redirect, or the code was refused
    kCancelled,    // the user closed the window, or the attempt was stopped
    kTimedOut,     // nobody came back within the wait
    kUnavailable,  // neither the window nor the browser could show the sign-in
  };
  std::string text;
  Kind kind = Kind::kOther;
};

class SignIn {
 public:
  static constexpr char kMissingCodeText[] = "回调未带 code";
  // Begins the text of a browser that could not be started.
  static constexpr char kBrowserNotOpenedText[] = "无法打开浏览器: ";

  // Binds the listener, shows the authorization URL (in the login window,
  // or with `config.sign_in` Browser in the default browser), waits for the
  // redirect that carries the attempt's state, closes the window, checks
  // error and code, and exchanges the code.
  //
  // The window hands the sign-in to the browser when the user asks for it
  // there, and when it cannot serve (it could not be opened, its program
  // failed, its first page did not load): the browser then gets the same
  // authorization URL and the wait goes on for the same redirect, with the
  // status "● 等待浏览器登录…". Should the browser not start either, a
  // failed window's own text ends the attempt.
  //
  // The wait (ten minutes at most, window and browser together) ends early
  // with an error text when the user closes the window, or when `stop`
  // (when given) is cancelled; the window is then closed as well.
  //
  // While the browser has the sign-in, each token `again` (when given)
  // hands out is cancelled by the user's "连接": the browser then opens the
  // same authorization URL again and the wait goes on for the same
  // redirect.
  using AgainFn = std::function<Result<CancelToken>()>;
  static Result<TokenSet, SignInError> interactive(const ShellHandle& shell,
                                                   const EndpointConfig& config,
                                                   const CancelToken* stop = nullptr,
                                                   const AgainFn& again = {});
};

}  // namespace corvex
