// The sign-in's checks of the redirect, with a stand-in for the web view
// that plays the identity server's final redirect: it requests the loopback
// redirect URI with a query of the test's choosing. (The real window against
// the real provider is signin_test.cc.)
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/signin/login_window.h"
#include "client/signin/loopback.h"
#include "client/signin/oauth.h"
#include "tests/support/loopback_request.h"
#include "tests/support/oidc_sign_in.h"

namespace corvex {
namespace {

// Opens no window: answers the opening with the redirect the case asks for,
// made from the authorization URL's redirect URI and state.
class RedirectingDesktop final : public Desktop {
 public:
  // query builds the redirect's query string from the state in the authorization URL. With refuse
  // set it is not called, so it may be null.
  explicit RedirectingDesktop(std::function<std::string(const std::string& state)> query,
                              bool refuse = false)
      : query_(std::move(query)), refuse_(refuse) {}
  // Destroying a std::thread that is still joinable calls std::terminate, so the redirect request
  // has to finish first.
  ~RedirectingDesktop() override {
    if (browser_.joinable()) browser_.join();
  }

  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>&) override { return Error{"unused"}; }
  Status create_tray_icon(const TrayIconSpec&, std::shared_ptr<TrayMenu>,
                          std::function<void(const std::string&)>) override {
    return Error{"unused"};
  }
  void set_tray_icon(std::string_view, TrayIconKind) override {}
  void quit(int) override {}

  Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) override {
    // Recorded before the refusal, so a test can inspect the spec in either case.
    opened = spec;
    if (refuse_) return Error{"refused"};
    on_destroyed_ = std::move(on_destroyed);
    // The query is built here, on the calling thread, and the new thread works on its own copies
    // of url and query without touching members. The request runs apart so that this call can
    // return at once. One object serves one successful opening: assigning to browser_ while it is
    // joinable would terminate the program.
    browser_ = std::thread([url = spec.url, query = query_(test::query_value(spec.url, "state"))] {
      test::redirect_to_loopback(url, query);
    });
    return ok_status();
  }

  void close_window(std::string_view label) override {
    closed.emplace_back(label);
    // The exchange empties the member before the call, so the callback runs at most once even if
    // closing is repeated or happens again from inside it. The label is still recorded each time,
    // which makes a double close visible.
    if (on_destroyed_) std::exchange(on_destroyed_, nullptr)();
  }

  std::optional<WebWindowSpec> opened;
  std::vector<std::string> closed;

 private:
  std::function<std::string(const std::string&)> query_;
  bool refuse_;
  std::function<void()> on_destroyed_;
  std::thread browser_;
};

// Runs the sign-in on a worker while this thread serves as the UI thread.
Result<TokenSet> sign_in(const std::shared_ptr<RedirectingDesktop>& desktop) {
  const ShellHandle shell = ShellHandle::create(desktop);
  EndpointConfig config = EndpointConfig::defaults();
  config.issuer_url = "http://127.0.0.1:9/realms/employees";  // never reached in these cases
  // A null context means the default main context, the same one that the timeout and the drain
  // below use.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<Result<TokenSet>> result;
  // SignIn::interactive blocks until the attempt ends, so it cannot run on the thread that drives
  // the loop.
  std::thread worker([&] {
    auto outcome = SignIn::interactive(shell, config);
    // outcome is copied because the worker may leave its scope before the posted function runs.
    // The references to result and loop stay valid as both belong to sign_in, and result is
    // written on the loop's own thread.
    shell.post([&, outcome] {
      result = outcome;
      g_main_loop_quit(loop);
    });
  });
  // The loop travels as user data because only a lambda without captures converts to the C
  // callback type.
  const guint limit = g_timeout_add_seconds(60, [](gpointer loop) {
    ADD_FAILURE() << "the sign-in did not end in time";
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_source_remove(limit);
  // Joining before the drain means that everything the worker posted is already queued when the
  // non-blocking iterations start.
  worker.join();
  // Let the posted closing of the window run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);
  return result ? *result : Result<TokenSet>(Error{"no result"});
}

struct RedirectCase {
  const char* name;
  std::function<std::string(const std::string& state)> query;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as raw bytes, since the struct has no stream operator.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, TheRedirectIsJudgedAndTheWindowClosed) {
  auto desktop = std::make_shared<RedirectingDesktop>(GetParam().query);
  const auto result = sign_in(desktop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);

  ASSERT_TRUE(desktop->opened.has_value());
  EXPECT_EQ(desktop->opened->label, "login");
  EXPECT_EQ(desktop->opened->title, "飞书登录 — Corvex");
  EXPECT_EQ(desktop->opened->width, 480);
  EXPECT_EQ(desktop->opened->height, 660);
  // Comparing the whole list proves that the window was closed exactly once, and under the label
  // it was opened with.
  EXPECT_EQ(desktop->closed, std::vector<std::string>{"login"});
}

// Changes ASCII letters only, whatever the locale. The case that uses it relies on the state
// holding at least one lowercase letter; otherwise the text would still match.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
  return text;
}

// An error in the redirect wins over a code, wherever it stands: ErrorBeforeCode has a valid state
// and puts the error last. The state is compared with case, and a missing one gives the same
// message as a wrong one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"Refused", [](const std::string& state) { return "error=access_denied&state=" + state; },
                     "授权失败:access_denied"},
        RedirectCase{"ErrorBeforeCode",
                     [](const std::string& state) { return "code=c&state=" + state + "&error=server_error"; },
                     "授权失败:server_error"},
        RedirectCase{"NoCode", [](const std::string& state) { return "state=" + state; }, "回调未带 code"},
        RedirectCase{"NoState", [](const std::string&) { return std::string("code=c"); },
                     "state 不匹配(可能的 CSRF)"},
        RedirectCase{"StateInOtherCase", [](const std::string& state) { return "code=c&state=" + upper(state); },
                     "state 不匹配(可能的 CSRF)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInRefusalTest, ARefusedWindowEndsTheAttemptAtOnceSayingItCouldNotBeOpened) {
  // The null query is fine because open_web_window returns its refusal before using it, and no
  // browser thread is started.
  auto desktop = std::make_shared<RedirectingDesktop>(nullptr, /*refuse=*/true);
  const auto result = sign_in(desktop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "无法打开登录窗口: refused");
}

}  // namespace
}  // namespace corvex
