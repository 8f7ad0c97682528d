#include "client/signin/oauth.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/common/log.h"
#include "client/common/utf8.h"
#include "client/shell/browser.h"
#include "client/shell/tray.h"
#include "client/signin/authorization.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"

namespace corvex {
namespace {

using Clock = std::chrono::steady_clock;

// How the window went, when it went before the redirect: written on the UI
// thread before the wait is cancelled, read by the attempt once the wait
// has ended.
class WindowEnd {
 public:
  void set(LoginWindow::Gone gone) {
    const std::lock_guard lock(mutex_);
    gone_ = std::move(gone);
  }
  std::optional<LoginWindow::Gone> get() const {
    const std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<LoginWindow::Gone> gone_;
};

// The tray while the user signs in in the browser: amber, and only "断开".
void show_waiting_for_browser(const ShellHandle& shell) {
  TrayController::show(shell, TrayStatus::kWaitingBrowser);
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<TokenSet> SignIn::interactive(const ShellHandle& shell, const EndpointConfig& config,
                                     const CancelToken* stop) {
  auto listener = LoopbackReceiver::bind();
  if (!listener) return Error{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);
  // One limit for the whole wait, however often it moves between window and
  // browser.
  const auto deadline = Clock::now() + LoopbackReceiver::kDefaultWaitLimit;

  std::vector<CancelToken> only_stop;
  if (stop != nullptr) only_stop.push_back(*stop);

  Result<CallbackParams> params = Error{std::string(LoopbackReceiver::kCancelledText)};
  if (config.sign_in == SignInMode::kBrowser) {
    log_info("登录方式: 浏览器(组织设定)");
    if (auto opened = Browser::open(request.url); !opened)
      return Error{kBrowserNotOpenedText + opened.error()};
    show_waiting_for_browser(shell);
    params = LoopbackReceiver::receive(*listener, request.state, only_stop, left_until(deadline),
                                       LoopbackReceiver::kConnectionReadLimit,
                                       LoopbackReceiver::Page::kBrowser);
  } else {
    // The window's end (the user closing it, handing the sign-in to the
    // browser, its refusal, its program failing) ends the wait, and so does
    // the caller's stop.
    auto made = CancelToken::create();
    if (!made) return Error{made.error()};
    const CancelToken window_gone = *made;
    std::vector<CancelToken> wake = only_stop;
    wake.push_back(window_gone);
    const auto end = std::make_shared<WindowEnd>();
    const auto on_gone = [window_gone, end](const LoginWindow::Gone& gone) {
      end->set(gone);
      window_gone.cancel();
    };
    log_info("登录方式: 登录窗口");
    if (auto opened = LoginWindow::open(shell, request.url, on_gone); !opened) {
      return Error{opened.error()};
    }
    // Only the redirect that carries this attempt's state comes back: a
    // stray request to the port is answered and does not end the attempt.
    params = LoopbackReceiver::receive(*listener, request.state, wake, left_until(deadline));
    LoginWindow::close(shell);
    const auto gone = end->get();
    const bool stopped = stop != nullptr && stop->cancelled();
    if (!params && !stopped && gone && gone->how != LoginWindow::Gone::How::kClosed) {
      // The browser serves where the window cannot, and wherever the user
      // would rather sign in there (a passkey, a password manager, a
      // session the browser already has). It gets the original request,
      // not the page on screen, whose session lives in the window's web
      // view; the listener, the state and the verifier stay as they are.
      if (gone->how == LoginWindow::Gone::How::kFailed) {
        log_error("登录窗口不可用(" + gone->failure + "),改在浏览器中登录");
      } else {
        log_info("登录改在浏览器中进行");
      }
      if (auto opened = Browser::open(request.url); !opened) {
        log_error(kBrowserNotOpenedText + opened.error());
        // What the user has to mend first is the window.
        return Error{gone->how == LoginWindow::Gone::How::kFailed
                         ? gone->failure
                         : kBrowserNotOpenedText + opened.error()};
      }
      show_waiting_for_browser(shell);
      params = LoopbackReceiver::receive(*listener, request.state, only_stop, left_until(deadline),
                                         LoopbackReceiver::kConnectionReadLimit,
                                         LoopbackReceiver::Page::kBrowser);
    } else if (!params && gone && gone->how == LoginWindow::Gone::How::kFailed) {
      // A window that never came or broke says so, rather than that the
      // user closed it.
      return Error{gone->failure};
    }
  }
  if (!params) return Error{params.error()};

  // The error is looked at first: a redirect carrying an error and a code
  // fails. Its text comes from outside and goes to the log.
  if (!params->error.empty()) return Error{"授权失败:" + escape_control_characters(params->error)};
  if (params->code.empty()) return Error{kMissingCodeText};
  return TokenClient::exchange_code(config, params->code, request.redirect_uri,
                                    request.code_verifier, TokenClient::kTimeout, stop);
}

}  // namespace corvex
