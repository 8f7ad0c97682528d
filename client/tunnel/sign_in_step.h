// The sign-in step of a connect attempt: the tokens from the refresh token
// stored in the keychain, or else from the login window when the attempt
// may open it, and the keeping of the new refresh token afterwards.
//
// Runs on the connect flow's thread and blocks it: while the keychain is
// locked it waits for the unlock (through SystemEvents), and the identity
// server and the window are waited for until they answer or `stop` is
// cancelled. What it says goes to the status line (TrayController::show)
// and the log; the flow decides what the attempt's end means.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/endpoints.h"
#include "client/shell/shell.h"
#include "client/shell/tray_states.h"
#include "client/signin/oauth.h"
#include "client/signin/token_client.h"
#include "client/tunnel/system_events.h"

namespace corvex {

class SignInStep {
 public:
  // The sign-in in the login window; blocks until it ends or `stop` is
  // cancelled. `again` hands out the tokens that the user's "连接" cancels
  // while the browser has the sign-in (SignIn::interactive).
  using WindowFn = std::function<Result<TokenSet, SignInError>(
      const ShellHandle&, const EndpointConfig&, const CancelToken& stop,
      const SignIn::AgainFn& again)>;

  // How the step ends without tokens.
  enum class End {
    kStopped,  // a stop was asked for meanwhile
    kNoToken,  // there are none: no stored token and no window allowed, or the window failed
    kFailed,   // the identity server gave no verdict on the stored token
  };

  // The attempt's tokens. `interactive` allows the login window; the user's
  // "连接" during a wait for the keychain allows it too. In automatic mode
  // (`auto_connect`) a missing sign-in is told in a notice. An end other
  // than Stopped leaves why in `failure`, when given.
  static std::variant<TokenSet, End> obtain_tokens(
      const ShellHandle& shell, const EndpointConfig& config, bool interactive, bool auto_connect,
      const WindowFn& window, const std::shared_ptr<SystemEvents>& system, const CancelToken& stop,
      std::optional<ConnectFailure>* failure = nullptr);

  // Automatic mode keeps the newest refresh token; the keychain's answer is
  // logged and the attempt goes on either way. Without any keychain
  // automatic mode cannot work: the user is told once, and the switch goes
  // off (which saves it, as the user's own choice would).
  static void keep_refresh_token(const ShellHandle& shell, const TokenSet& tokens);
};

}  // namespace corvex
