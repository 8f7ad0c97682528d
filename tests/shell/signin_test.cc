// A whole interactive sign-in in the program's real login window (GTK and
// WebKitGTK in this process, under the test's own X server) against the test
// identity provider. The test types into the provider's form with xdotool,
// as a user would, or closes the window instead.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/shell/desktop_gtk.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"
#include "client/signin/oauth.h"
#include "tests/support/desktop_session.h"
#include "tests/support/oidc_provider.h"

namespace corvex {
namespace {

using test::ChildProcess;

// What the test saw of the login window.
struct SeenWindow {
  std::string title;
  int width = 0, height = 0, x = -1, y = -1;
  bool destroyed = false;
};

// The program's GTK desktop, watched: when the login window has loaded the
// provider's sign-in page, `on_login_page` runs (on the UI thread).
class WatchedDesktop final : public Desktop {
 public:
  WatchedDesktop(std::shared_ptr<GtkDesktop> desktop, SeenWindow& seen,
                 std::function<void(GtkWindow*)> on_login_page)
      : desktop_(std::move(desktop)), seen_(seen), on_login_page_(std::move(on_login_page)) {}

  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>& entries) override {
    return desktop_->build_menu(entries);
  }
  Status create_tray_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu,
                          std::function<void(const std::string&)> on_choice) override {
    return desktop_->create_tray_icon(spec, std::move(menu), std::move(on_choice));
  }
  void set_tray_icon(std::string_view id, TrayIconKind kind) override { desktop_->set_tray_icon(id, kind); }
  void close_window(std::string_view label) override { desktop_->close_window(label); }
  void quit(int code) override { desktop_->quit(code); }

  Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) override {
    auto opened = desktop_->open_web_window(spec, [this, on_destroyed] {
      seen_.destroyed = true;
      on_destroyed();
    });
    if (!opened) return opened;
    window_ = find_window(spec.label);
    if (!window_) return Error{"the window cannot be found"};
    seen_.title = gtk_window_get_title(window_);
    gtk_window_get_size(window_, &seen_.width, &seen_.height);
    g_signal_connect(gtk_bin_get_child(GTK_BIN(window_)), "load-changed", G_CALLBACK(on_load_changed), this);
    return opened;
  }

 private:
  static GtkWindow* find_window(const std::string& label) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* at = all; at; at = at->next) {
      if (label == gtk_widget_get_name(GTK_WIDGET(at->data))) found = GTK_WINDOW(at->data);
    }
    g_list_free(all);
    return found;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WatchedDesktop*>(data);
    const std::string uri = webkit_web_view_get_uri(view);
    if (event != WEBKIT_LOAD_FINISHED || uri.find("/interaction/") == std::string::npos || self->handled_) return;
    self->handled_ = true;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(self->window_)), &self->seen_.x, &self->seen_.y);
    self->on_login_page_(self->window_);
  }

  std::shared_ptr<GtkDesktop> desktop_;
  SeenWindow& seen_;
  std::function<void(GtkWindow*)> on_login_page_;
  GtkWindow* window_ = nullptr;
  bool handled_ = false;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  EndpointConfig config() const {
    EndpointConfig config = EndpointConfig::defaults();
    config.issuer_url = provider_.issuer_url();
    return config;
  }

  // Runs one sign-in on a worker thread while this thread runs the UI loop,
  // stoppable through `stop` when given.
  Result<TokenSet> sign_in(std::function<void(GtkWindow*)> on_login_page, const CancelToken* stop = nullptr) {
    auto desktop = std::make_shared<WatchedDesktop>(gtk_, seen_, std::move(on_login_page));
    const ShellHandle shell = ShellHandle::create(desktop);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<Result<TokenSet>> result;
    std::thread worker([&, shell] {
      auto outcome = SignIn::interactive(shell, config(), stop);
      shell.post([&, outcome] {
        result = outcome;
        g_main_loop_quit(loop);
      });
    });
    const guint limit = g_timeout_add_seconds(180, [](gpointer loop) {
      ADD_FAILURE() << "the sign-in did not end in time";
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    g_main_loop_unref(loop);
    worker.join();  // ends once the wait does: the window is gone or the redirect came
    if (driver_.joinable()) driver_.join();
    if (!result) return Error{"no result"};
    return *result;
  }

  // Keystrokes through the X server to the focused window, off the UI thread
  // so that the page keeps running while they arrive.
  void type_credentials() {
    driver_ = std::thread([this] {
      const auto run = [this](std::vector<std::string> argv) {
        ChildProcess step(argv, dirs_.root() / "driver.out", dirs_.root() / "driver.err");
        if (step.wait() != 0) {
          ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << test::read_file(dirs_.root() / "driver.err");
        }
        return test::read_file(dirs_.root() / "driver.out");
      };
      std::string xid = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", LoginWindow::kTitle});
      xid = xid.substr(0, xid.find('\n'));
      run({"xdotool", "windowfocus", "--sync", xid});
      run({"xdotool", "type", "--delay", "20", test::OidcProvider::kDemoUser});
      run({"xdotool", "key", "Tab"});
      run({"xdotool", "type", "--delay", "20", test::OidcProvider::kDemoPassword});
      // The artefact shows the provider's page with the form filled in.
      run({"import", "-window", "root", "-crop", "480x660+400+70", CORVEX_ARTEFACT_DIR "/login-window.png"});
      run({"xdotool", "key", "Return"});
    });
  }

  test::PrivateDesktopDirs dirs_;
  test::OidcProvider provider_;
  std::shared_ptr<GtkDesktop> gtk_ = std::make_shared<GtkDesktop>(nullptr);
  SeenWindow seen_;
  std::thread driver_;
};

TEST_F(SignInTest, TheUserSignsInInTheWindowAndTokensComeBack) {
  const auto tokens = sign_in([this](GtkWindow*) { type_credentials(); });
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_FALSE(tokens->access_token.empty());
  ASSERT_TRUE(tokens->refresh_token.has_value());

  EXPECT_EQ(seen_.title, "飞书登录 — Corvex");
  EXPECT_EQ(seen_.width, 480);
  EXPECT_EQ(seen_.height, 660);
  EXPECT_EQ(seen_.x, (1280 - 480) / 2);  // centred on the test's 1280 × 800 screen
  EXPECT_EQ(seen_.y, (800 - 660) / 2);
  EXPECT_TRUE(seen_.destroyed) << "the window closes after the redirect";
  EXPECT_TRUE(std::filesystem::exists(CORVEX_ARTEFACT_DIR "/login-window.png"));

  // The provider honours what it issued: the refresh token is real.
  const auto refreshed = TokenClient::refresh(config(), *tokens->refresh_token);
  EXPECT_TRUE(refreshed.ok()) << refreshed.error();
}

TEST_F(SignInTest, ClosingTheWindowEndsTheAttemptWithAnError) {
  const auto tokens = sign_in([](GtkWindow* window) {
    gtk_window_close(window);  // what the window manager's close button does
  });
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), LoopbackReceiver::kCancelledText);
  EXPECT_TRUE(seen_.destroyed);
}

// The user disconnects while the login page is shown: the attempt ends and
// takes its window with it.
TEST_F(SignInTest, StopWhileTheLoginPageIsShownClosesTheWindow) {
  const auto stop = CancelToken::create();
  ASSERT_TRUE(stop.ok());
  const auto tokens = sign_in([&](GtkWindow*) { stop->cancel(); }, &*stop);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error(), LoopbackReceiver::kCancelledText);
  // The closing was posted before the result: it has run by now.
  EXPECT_TRUE(seen_.destroyed) << "the window closes on a stop";
}

}  // namespace
}  // namespace corvex
