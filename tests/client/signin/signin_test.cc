// A whole interactive sign-in in the real login window against the test
// identity provider: the program's GTK desktop runs in this process and
// starts the login window program, which shows the window under the test's
// own X server. The test sees the window through the X server as a user
// does: it types into the provider's form with xdotool, closes the window as
// a window manager does, or breaks the window's program.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/gtk/desktop_gtk.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"
#include "client/signin/oauth.h"
#include "tests/support/desktop_session.h"
#include "tests/support/e2e_login.h"
#include "tests/support/loopback_request.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/oidc_sign_in.h"
#include "tests/support/process_tree.h"
#include "tests/support/standin_browser.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using test::LoginWindowView;

// The program's GTK desktop, watched: notes the window's URL, the closing
// requests and the window's end.
class WatchedDesktop final : public Desktop {
 public:
  explicit WatchedDesktop(std::filesystem::path program)
      : desktop_(std::make_shared<GtkDesktop>(nullptr, std::move(program))) {}

  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>& entries) override {
    return desktop_->build_menu(entries);
  }
  Status create_tray_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu,
                          std::function<void(const std::string&)> on_choice) override {
    return desktop_->create_tray_icon(spec, std::move(menu), std::move(on_choice));
  }
  void set_tray_icon(std::string_view id, TrayIconKind kind) override {
    desktop_->set_tray_icon(id, kind);
  }
  void quit(int code) override { desktop_->quit(code); }

  Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) override {
    {
      const std::lock_guard lock(mutex_);
      url_ = spec.url;
    }
    auto opened = desktop_->open_web_window(spec, [this, on_destroyed] {
      destroyed = true;
      on_destroyed();
    });
    shown = opened.ok();
    return opened;
  }
  void close_window(std::string_view label) override {
    ++close_requests;
    desktop_->close_window(label);
  }

  // Any thread.
  std::string url() const {
    const std::lock_guard lock(mutex_);
    return url_;
  }
  // The UI thread (the test's).
  bool shown = false;  // the window was not refused at once
  bool destroyed = false;
  int close_requests = 0;

 private:
  std::shared_ptr<GtkDesktop> desktop_;
  mutable std::mutex mutex_;
  std::string url_;
};

// Runs the default main context until `done` holds or `limit` passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

class SignInTest : public ::testing::Test {
 protected:
  // Whatever the window's program leaves behind stays a descendant of the
  // test, where the checks below look for it.
  SignInTest() { test::adopt_orphans(); }

  EndpointConfig config() const {
    EndpointConfig config = EndpointConfig::defaults();
    config.issuer_url = provider_.issuer_url();
    config.sign_in = sign_in_mode_;
    return config;
  }

  // Runs one sign-in on a worker thread while this thread runs the UI loop,
  // stoppable through `stop` when given. Once the window shows the
  // provider's form, `action` runs on a thread of its own. Returns when the
  // attempt has ended and the window is gone.
  Result<TokenSet> sign_in(const std::function<void(const LoginWindowView&)>& action,
                           const CancelToken* stop = nullptr) {
    const ShellHandle shell = ShellHandle::create(desktop_);
    std::optional<Result<TokenSet>> result;
    std::thread worker([&, shell] {
      auto outcome = SignIn::interactive(shell, config(), stop);
      shell.post([&, outcome] { result = outcome; });
    });
    std::thread driver;
    if (action) {
      driver = std::thread([&, shell] {
        try {
          window_ = login_.wait_for_window();
          login_.wait_for_sign_in_form(*window_);
          action(*window_);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          LoginWindow::close(shell);  // ends the attempt
        }
      });
    }
    EXPECT_TRUE(run_until([&] { return result.has_value(); }, std::chrono::minutes(3)))
        << "the sign-in did not end in time";
    if (!result) LoginWindow::close(shell);
    worker.join();  // ends once the wait does: the window is gone or the redirect came
    if (driver.joinable()) driver.join();
    if (desktop_->shown) {
      EXPECT_TRUE(run_until([&] { return desktop_->destroyed; }, std::chrono::seconds(10)))
          << "the window's end was not reported";
    }
    return result ? *result : Result<TokenSet>(Error{"no result"});
  }

  // Nothing of the window is left running a short while after its end was
  // reported: neither its program nor WebKit's helper processes.
  void expect_nothing_left() const {
    test::wait_until([] { return test::login_window_processes(::getpid()).empty(); },
                     "the window's processes to end", std::chrono::seconds(2));
  }

  test::PrivateDesktopDirs dirs_;
  test::OidcProvider provider_;
  test::LoginWindowDriver login_{dirs_.root()};
  std::shared_ptr<WatchedDesktop> desktop_ =
      std::make_shared<WatchedDesktop>(CORVEX_LOGIN_WINDOW_PROGRAM);
  std::optional<LoginWindowView> window_;  // as the driver found it
  config::SignIn sign_in_mode_ = config::SignIn::kWindow;
};

TEST_F(SignInTest, TheUserSignsInInTheWindowAndTokensComeBack) {
  const auto tokens = sign_in([this](const LoginWindowView& window) {
    login_.sign_in(window, test::OidcProvider::kDemoUser, test::OidcProvider::kDemoPassword,
                   CORVEX_ARTEFACT_DIR "/login-window.png");
  });
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_FALSE(tokens->access_token.empty());
  ASSERT_TRUE(tokens->refresh_token.has_value());

  ASSERT_TRUE(window_.has_value());
  EXPECT_EQ(window_->title, "飞书登录 — Corvex");
  EXPECT_EQ(window_->width, 480);
  EXPECT_EQ(window_->height, 660);
  EXPECT_EQ(window_->x, (1280 - 480) / 2);  // centred on the test's 1280 × 800 screen
  EXPECT_EQ(window_->y, (800 - 660) / 2);
  EXPECT_EQ(desktop_->close_requests, 1) << "the sign-in closes the window after the redirect";
  EXPECT_TRUE(std::filesystem::exists(CORVEX_ARTEFACT_DIR "/login-window.png"));
  expect_nothing_left();

  // The provider honours what it issued: the refresh token is real.
  const auto refreshed = TokenClient::refresh(config(), *tokens->refresh_token);
  EXPECT_TRUE(refreshed.ok()) << refreshed.error();
}

// The window ends before the redirect: the attempt ends at once, with the
// text that says how.
struct EarlyEndCase {
  const char* name;
  std::function<void(const LoginWindowView&)> end_window;
  std::string error;
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class EarlyEndTest : public SignInTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEndTest, TheAttemptEndsWithItsTextAndNothingOfTheWindowStays) {
  const auto tokens = sign_in(GetParam().end_window);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), GetParam().error);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, EarlyEndTest,
                         ::testing::Values(
                             // What the window manager's close button does.
                             EarlyEndCase{"TheUserClosesIt",
                                          [](const LoginWindowView& window) {
                                            test::close_window(window.window_id);
                                          },
                                          std::string(LoopbackReceiver::kCancelledText)},
                             EarlyEndCase{"ItsProgramCrashes",
                                          [](const LoginWindowView&) {
                                            const pid_t program =
                                                test::login_window_program(::getpid());
                                            ASSERT_GT(program, 0);
                                            ASSERT_EQ(::kill(program, SIGABRT), 0);
                                          },
                                          "登录窗口程序意外结束(信号 6)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, AProgramThatDoesNotEndWhenTheWindowClosesIsKilledAndReaped) {
  const auto tokens = sign_in([this](const LoginWindowView&) {
    const pid_t program = test::login_window_program(::getpid());
    ASSERT_GT(program, 0);
    // Hangs: neither the closed pipe nor SIGTERM can end it.
    ASSERT_EQ(::kill(program, SIGSTOP), 0);
    const std::string url = desktop_->url();
    test::redirect_to_loopback(url, "error=access_denied&state=" + test::query_value(url, "state"));
  });
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), "授权失败:access_denied");
  EXPECT_EQ(desktop_->close_requests, 1);
  expect_nothing_left();
}

// The user disconnects while the login page is shown: the attempt ends and
// takes its window with it.
TEST_F(SignInTest, StopWhileTheLoginPageIsShownClosesTheWindow) {
  const auto stop = CancelToken::create();
  ASSERT_TRUE(stop.ok());
  const auto tokens = sign_in([&](const LoginWindowView&) { stop->cancel(); }, &*stop);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), LoopbackReceiver::kCancelledText);
  EXPECT_EQ(desktop_->close_requests, 1) << "the window closes on a stop";
  expect_nothing_left();
}

// The window never appears: the attempt says that it could not be opened.
struct RefusalCase {
  const char* name;
  std::filesystem::path program;
  const char* display;  // for the window's program
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public SignInTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, TheAttemptSaysTheWindowCouldNotBeOpened) {
  const RefusalCase& c = GetParam();
  desktop_ = std::make_shared<WatchedDesktop>(c.program);
  const std::string display = ::getenv("DISPLAY");
  ASSERT_EQ(::setenv("DISPLAY", c.display ? c.display : display.c_str(), 1), 0);
  const auto tokens = sign_in(nullptr);
  ASSERT_EQ(::setenv("DISPLAY", display.c_str(), 1), 0);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), c.error);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RefusalTest,
    ::testing::Values(
        RefusalCase{"ItsProgramCannotStart", "/nonexistent/corvex-login-window", nullptr,
                    "无法打开登录窗口: 无法启动登录窗口程序 /nonexistent/corvex-login-window: "
                    "No such file or directory (os error 2)"},
        RefusalCase{"ItsProgramHasNoDisplay", CORVEX_LOGIN_WINDOW_PROGRAM, ":65000",
                    "登录窗口程序未能显示窗口"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's own browser: the desktop's default browser (found by GIO,
// as on a user's desktop) gets the authorization URL, the user signs in
// there, and the redirect to the loopback listener ends the sign-in alike.
class BrowserSignInTest : public SignInTest {
 protected:
  // Tokens that the provider honours.
  void expect_real_tokens(const Result<TokenSet>& tokens) const {
    ASSERT_TRUE(tokens.ok()) << tokens.error() << "; browser: " << browser_->errors();
    ASSERT_TRUE(tokens->refresh_token.has_value());
    const auto refreshed = TokenClient::refresh(config(), *tokens->refresh_token);
    EXPECT_TRUE(refreshed.ok()) << refreshed.error();
  }

  std::optional<test::StandinBrowser> browser_;
};

TEST_F(BrowserSignInTest, WithSignInByBrowserTheBrowserSignsInAndNoWindowOpens) {
  sign_in_mode_ = config::SignIn::kBrowser;
  browser_.emplace(dirs_.root(), test::StandinBrowser::Mode::kSignIn);
  const auto tokens = sign_in(nullptr);
  expect_real_tokens(tokens);

  EXPECT_FALSE(desktop_->shown) << "no login window";
  EXPECT_FALSE(login_.window_exists());
  const std::vector<std::string> urls = browser_->urls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with(provider_.issuer_url() + "/protocol/openid-connect/auth?"))
      << urls[0];
  // The browser's tab stays: its page says that it may be closed.
  EXPECT_EQ(browser_->wait_for_page(),
            LoopbackReceiver::completion_page(LoopbackReceiver::Page::kBrowser));
  EXPECT_NE(browser_->wait_for_page().find("可关闭此标签页"), std::string::npos);
}

// The user disconnects while the browser has the sign-in: the wait ends.
TEST_F(BrowserSignInTest, StopDuringTheBrowsersSignInEndsTheWait) {
  sign_in_mode_ = config::SignIn::kBrowser;
  browser_.emplace(dirs_.root(), test::StandinBrowser::Mode::kRecord);  // the user never signs in
  const auto stop = CancelToken::create();
  ASSERT_TRUE(stop.ok());
  std::thread user([&] {
    (void)browser_->wait_for_url();
    stop->cancel();
  });
  const auto tokens = sign_in(nullptr, &*stop);
  user.join();
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), LoopbackReceiver::kCancelledText);
  EXPECT_FALSE(desktop_->shown);
}

TEST_F(BrowserSignInTest, WithoutADefaultBrowserTheAttemptSaysSo) {
  sign_in_mode_ = config::SignIn::kBrowser;  // and nothing handles http in this session
  const auto tokens = sign_in(nullptr);
  ASSERT_FALSE(tokens.ok());
  EXPECT_TRUE(tokens.error().starts_with(SignIn::kBrowserNotOpenedText)) << tokens.error();
  EXPECT_FALSE(desktop_->shown);
}

// The window hands the sign-in to the browser: when the user asks for it,
// and when the window cannot serve. The browser gets the very URL the
// window was opened with (the original request, its state and challenge),
// and the sign-in ends with the same redirect.
struct HandOverCase {
  const char* name;
  std::filesystem::path program;
  // Run once the window shows the form; none when no window comes.
  std::function<void(const test::LoginWindowDriver&, const LoginWindowView&)> hand_over;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverTest : public BrowserSignInTest,
                     public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, TheBrowserGetsTheWindowsRequestAndTheSignInCompletes) {
  const HandOverCase& c = GetParam();
  desktop_ = std::make_shared<WatchedDesktop>(c.program);
  browser_.emplace(dirs_.root(), test::StandinBrowser::Mode::kSignIn);
  std::function<void(const LoginWindowView&)> action;
  if (c.hand_over) action = [&](const LoginWindowView& window) { c.hand_over(login_, window); };
  const auto tokens = sign_in(action);
  expect_real_tokens(tokens);
  EXPECT_EQ(browser_->urls(), std::vector<std::string>{desktop_->url()});
  EXPECT_EQ(desktop_->close_requests, 1);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HandOverTest,
    ::testing::Values(
        HandOverCase{"TheUserChoosesTheBrowser", CORVEX_LOGIN_WINDOW_PROGRAM,
                     [](const test::LoginWindowDriver& login, const LoginWindowView& window) {
                       login.screenshot(window, CORVEX_ARTEFACT_DIR "/login-window-bar.png");
                       login.click_open_in_browser(window);
                     }},
        HandOverCase{"ItsProgramCannotStart", "/nonexistent/corvex-login-window", nullptr},
        HandOverCase{"ItsProgramCrashes", CORVEX_LOGIN_WINDOW_PROGRAM,
                     [](const test::LoginWindowDriver&, const LoginWindowView&) {
                       const pid_t program = test::login_window_program(::getpid());
                       ASSERT_GT(program, 0);
                       ASSERT_EQ(::kill(program, SIGABRT), 0);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex
