// The sign-in's checks of the redirect, with a stand-in for the web view
// that plays the identity server's final redirect: it requests the loopback
// redirect URI with a query of the test's choosing. (The real window against
// the real provider is signin_test.cc.)
#include "client/signin/oauth.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/common/url_encoding.h"
#include "client/signin/login_window.h"
#include "client/signin/loopback.h"
#include "tests/support/oidc_sign_in.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

// Requests `target` and gives the answer's status line.
std::string send_request(std::uint16_t port, const std::string& target) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      write_all(socket.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") != 0) {
    return "no connection";
  }
  std::string answer;
  char reply[512];
  for (ssize_t n; (n = ::read(socket.get(), reply, sizeof reply)) > 0;)
    answer.append(reply, static_cast<std::size_t>(n));
  return answer.substr(0, answer.find("\r\n"));
}

// Opens no window: answers the opening with the requests the case asks for
// (a stray one, say, then the redirect), made from the authorization URL's
// redirect URI and state, one after the other.
class RedirectingDesktop final : public Desktop {
 public:
  using Targets = std::function<std::vector<std::string>(const std::string& state)>;

  explicit RedirectingDesktop(Targets targets, bool refuse = false)
      : targets_(std::move(targets)), refuse_(refuse) {}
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
    opened = spec;
    if (refuse_) return Error{"refused"};
    on_destroyed_ = std::move(on_destroyed);
    const std::string redirect = percent_decode(test::query_value(spec.url, "redirect_uri"));
    const auto port =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    browser_ = std::thread([this, port, targets = targets_(test::query_value(spec.url, "state"))] {
      for (const auto& target : targets) answers.push_back(send_request(port, target));
    });
    return ok_status();
  }

  void close_window(std::string_view label) override {
    closed.emplace_back(label);
    if (on_destroyed_) std::exchange(on_destroyed_, nullptr)();
  }

  // Waits until every request has had its answer.
  void wait_for_browser() {
    if (browser_.joinable()) browser_.join();
  }

  std::optional<WebWindowSpec> opened;
  std::vector<std::string> closed;
  std::vector<std::string> answers;  // status lines, in order; read after wait_for_browser

 private:
  Targets targets_;
  bool refuse_;
  std::function<void()> on_destroyed_;
  std::thread browser_;
};

// Runs the sign-in on a worker while this thread serves as the UI thread.
Result<TokenSet> sign_in(const std::shared_ptr<RedirectingDesktop>& desktop) {
  const ShellHandle shell = ShellHandle::create(desktop);
  EndpointConfig config = EndpointConfig::defaults();
  config.issuer_url = "http://127.0.0.1:9/realms/employees";  // never reached in these cases
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<Result<TokenSet>> result;
  std::thread worker([&] {
    auto outcome = SignIn::interactive(shell, config);
    shell.post([&, outcome] {
      result = outcome;
      g_main_loop_quit(loop);
    });
  });
  const guint limit = g_timeout_add_seconds(
      60,
      [](gpointer loop) {
        ADD_FAILURE() << "the sign-in did not end in time";
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(limit);
  worker.join();
  // Let the posted closing of the window run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);
  return result ? *result : Result<TokenSet>(Error{"no result"});
}

struct RedirectCase {
  const char* name;
  RedirectingDesktop::Targets targets;
  std::string error;
  std::vector<std::string> answers;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, TheRedirectIsJudgedAndTheWindowClosed) {
  auto desktop = std::make_shared<RedirectingDesktop>(GetParam().targets);
  const auto result = sign_in(desktop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);

  ASSERT_TRUE(desktop->opened.has_value());
  EXPECT_EQ(desktop->opened->label, "login");
  EXPECT_EQ(desktop->opened->title, "飞书登录 — Corvex");
  EXPECT_EQ(desktop->opened->width, 480);
  EXPECT_EQ(desktop->opened->height, 660);
  EXPECT_EQ(desktop->closed, std::vector<std::string>{"login"});
  desktop->wait_for_browser();
  EXPECT_EQ(desktop->answers, GetParam().answers);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
  return text;
}

// The redirect is answered with the way to its clean last page.
const std::string kOk = "HTTP/1.1 303 See Other";
const std::string kBad = "HTTP/1.1 400 Bad Request";

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(RedirectCase{"Refused",
                                   [](const std::string& state) {
                                     return std::vector<std::string>{
                                         "/callback?error=access_denied&state=" + state};
                                   },
                                   "授权失败:access_denied",
                                   {kOk}},
                      RedirectCase{"ErrorBeforeCode",
                                   [](const std::string& state) {
                                     return std::vector<std::string>{
                                         "/callback?code=c&state=" + state + "&error=server_error"};
                                   },
                                   "授权失败:server_error",
                                   {kOk}},
                      RedirectCase{"NoCode",
                                   [](const std::string& state) {
                                     return std::vector<std::string>{"/callback?state=" + state};
                                   },
                                   "回调未带 code",
                                   {kOk}},
                      // Another local process reaches the port first: it gets a 400, and
                      // the attempt goes on to the real redirect.
                      RedirectCase{"StrayRequestsFirst",
                                   [](const std::string& state) {
                                     return std::vector<std::string>{
                                         "/favicon.ico", "/callback?code=c",
                                         "/callback?code=c&state=" + upper(state),
                                         "/callback?error=access_denied&state=" + state};
                                   },
                                   "授权失败:access_denied",
                                   {kBad, kBad, kBad, kOk}},
                      // The error is outside text bound for the log: it cannot start a line.
                      RedirectCase{
                          "ControlCharactersInTheError",
                          [](const std::string& state) {
                            return std::vector<std::string>{
                                "/callback?error=denied%0A%5Bcorvex%5D%20ok%1B%5B2J%C2%85&state=" +
                                state};
                          },
                          "授权失败:denied\\u000a[corvex] ok\\u001b[2J\\u0085",
                          {kOk}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInRefusalTest, ARefusedWindowEndsTheAttemptAtOnceSayingItCouldNotBeOpened) {
  // The window's failure hands the sign-in to the browser; here the desktop
  // names none, so the window's own text ends the attempt.
  const test::TempDir empty;
  test::ScopedEnv env;
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
    env.set(name, empty.path().string());
  }
  auto desktop = std::make_shared<RedirectingDesktop>(nullptr, /*refuse=*/true);
  const auto result = sign_in(desktop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "无法打开登录窗口: refused");
}

}  // namespace
}  // namespace corvex
