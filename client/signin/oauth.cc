#include "client/signin/oauth.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// The listener's pages once the wait for the redirect is over, on every
// path: what "/done" says, for the page of where the sign-in ran last.
struct AfterPages {
  LoopbackListener& listener;
  std::string state;
  LoopbackReceiver::Page page = LoopbackReceiver::Page::kWindow;
  std::optional<std::string> done;  // none: the attempt ended without its redirect
  bool handed = false;

  // Once the wait is over: the browser asks for "/done" at once, long
  // before the code exchange has an answer.
  void hand_over() {
    if (std::exchange(handed, true)) return;
    try {
      LoopbackReceiver::serve_after(
          std::move(listener), state,
          done ? *done : LoopbackReceiver::done_reply(page, LoopbackReceiver::Outcome::kEnded),
          page);
    } catch (...) {
      // Only the pages are lost; the listener closes.
    }
  }
  ~AfterPages() { hand_over(); }
};

}  // namespace

Result<TokenSet, SignInError> SignIn::interactive(const ShellHandle& shell,
                                                  const EndpointConfig& config,
                                                  const CancelToken* stop, const AgainFn& again) {
  using Kind = SignInError::Kind;
  auto listener = LoopbackReceiver::bind();
  if (!listener) return SignInError{listener.error()};
  const AuthorizationRequest request = AuthorizationRequest::create(config, listener->port);
  AfterPages after{*listener, request.state, LoopbackReceiver::Page::kWindow, std::nullopt, false};
  // One limit for the whole wait, however often it moves between window and
  // browser.
  const auto deadline = Clock::now() + LoopbackReceiver::kDefaultWaitLimit;

  std::vector<CancelToken> only_stop;
  if (stop != nullptr) only_stop.push_back(*stop);

  // The wait while the browser has the sign-in. The user's "连接" opens the
  // browser again on the same request (a tab closed by mistake, a browser
  // that did not come up): the listener, the state and the verifier stay.
  const auto wait_in_browser = [&]() -> Result<CallbackParams> {
    for (;;) {
      std::vector<CancelToken> wake = only_stop;
      std::optional<CancelToken> bell;
      if (again) {
        if (auto armed = again()) {
          bell = *armed;
          wake.push_back(*armed);
        }
      }
      auto received = LoopbackReceiver::receive(
          *listener, request.state, wake, left_until(deadline),
          LoopbackReceiver::kConnectionReadLimit, LoopbackReceiver::Page::kBrowser);
      const bool stopped = stop != nullptr && stop->cancelled();
      if (received || stopped || !bell || !bell->cancelled()) return received;
      log_info("登录页面再次在浏览器中打开");
      if (auto opened = Browser::open(request.url); !opened)
        log_error(kBrowserNotOpenedText + opened.error());
    }
  };

  Result<CallbackParams> params = Error{std::string(LoopbackReceiver::kCancelledText)};
  if (config.sign_in == config::SignIn::kBrowser) {
    log_info("登录方式: 浏览器(组织设定)");
    if (auto opened = Browser::open(request.url); !opened)
      return SignInError{kBrowserNotOpenedText + opened.error(), Kind::kUnavailable};
    after.page = LoopbackReceiver::Page::kBrowser;
    show_waiting_for_browser(shell);
    params = wait_in_browser();
  } else {
    // The window's end (the user closing it, handing the sign-in to the
    // browser, its refusal, its program failing) ends the wait, and so does
    // the caller's stop.
    auto made = CancelToken::create();
    if (!made) return SignInError{made.error()};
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
      return SignInError{opened.error(), Kind::kUnavailable};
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
        return SignInError{gone->how == LoginWindow::Gone::How::kFailed
                               ? gone->failure
                               : kBrowserNotOpenedText + opened.error(),
                           Kind::kUnavailable};
      }
      after.page = LoopbackReceiver::Page::kBrowser;
      show_waiting_for_browser(shell);
      params = wait_in_browser();
    } else if (!params && gone && gone->how == LoginWindow::Gone::How::kFailed) {
      // A window that never came or broke says so, rather than that the
      // user closed it.
      return SignInError{gone->failure, Kind::kUnavailable};
    }
  }
  if (params) {
    // What the browser (or the window) shows next, at "/done".
    after.done =
        LoopbackReceiver::done_reply(after.page,
                                     params->error.empty() ? LoopbackReceiver::Outcome::kSignedIn
                                                           : LoopbackReceiver::Outcome::kRefused,
                                     params->error);
  }
  after.hand_over();
  if (!params) {
    const std::string& text = params.error();
    return SignInError{text, text == LoopbackReceiver::kCancelledText  ? Kind::kCancelled
                             : text == LoopbackReceiver::kTimedOutText ? Kind::kTimedOut
                                                                       : Kind::kOther};
  }

  // The error is looked at first: a redirect carrying an error and a code
  // fails. Its text comes from outside and goes to the log.
  if (!params->error.empty())
    return SignInError{"授权失败:" + escape_control_characters(params->error), Kind::kRefused};
  if (params->code.empty()) return SignInError{kMissingCodeText};
  auto tokens = TokenClient::exchange_code(config, params->code, request.redirect_uri,
                                           request.code_verifier, TokenClient::kTimeout, stop);
  if (tokens) return std::move(*tokens);
  return SignInError{tokens.error(),
                     tokens.failure().answered ? Kind::kRefused : Kind::kUnreachable};
}

}  // namespace corvex
