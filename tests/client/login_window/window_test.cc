// The login window program as the tray runs it (WebWindowProcess), showing
// pages of a local web server under the test's own X server: what its page
// may do (downloads, other sites, new windows, devices and permissions)
// and how the window ends when it cannot serve or the user chooses the
// browser. The program's reasons go to standard error, captured here.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/login_window_request/request.h"
#include "client/shell/web_window_process.h"
#include "tests/support/conn_output_capture.h"
#include "tests/support/desktop_session.h"
#include "tests/support/e2e_login.h"
#include "tests/support/process_tree.h"
#include "tests/support/update_http_server.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using test::LoginWindowView;
using test::UpdateHttpServer;

UpdateHttpServer::Reply html(const std::string& body) {
  return {200,
          "<!doctype html><meta charset=utf-8><title>t</title>" + body,
          {{"Content-Type", "text/html; charset=utf-8"}}};
}

// A loopback port where nobody listens: one the kernel just gave out and
// took back. (Not a well-known one: the web view refuses to load from those
// by itself.)
int closed_port() {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no port");
  }
  return ntohs(address.sin_port);
}

class LoginWindowProgramTest : public ::testing::Test {
 protected:
  LoginWindowProgramTest() { test::adopt_orphans(); }

  ~LoginWindowProgramTest() override {
    if (window_) window_->close();
    (void)run_until([this] { return end_.has_value(); }, std::chrono::seconds(10));
    window_.reset();
  }

  // Shows `url` in the window as the tray does.
  void open(const std::string& url) {
    const login_window::Request request{url, "飞书登录 — Corvex", 480, 660};
    auto started =
        WebWindowProcess::start(CORVEX_LOGIN_WINDOW_PROGRAM, request,
                                [this](const WebWindowProcess::End& end) { end_ = end; });
    ASSERT_TRUE(started.ok()) << started.error();
    window_ = std::move(*started);
  }

  // Runs the default main context (where the program's end is reported)
  // until `done` holds or `limit` passes.
  static bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(20000);
    }
    return done();
  }

  bool requested(const std::string& path) const {
    const auto paths = server_.requests();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  void wait_for_request(const std::string& path) const {
    test::wait_until([&] { return requested(path); }, "a request for " + path);
  }
  bool logged(const std::string& line) const {
    const auto lines = capture_.err_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void wait_for_line(const std::string& line) const {
    test::wait_until([&] { return logged(line); }, line);
  }
  // The window is still there, its program running.
  void expect_open() {
    (void)run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(end_.has_value()) << "the window ended";
  }

  test::PrivateDesktopDirs dirs_;
  test::OutputCapture capture_;
  UpdateHttpServer server_;
  test::LoginWindowDriver login_{dirs_.root()};
  std::unique_ptr<WebWindowProcess> window_;
  std::optional<WebWindowProcess::End> end_;
};

TEST_F(LoginWindowProgramTest, DownloadsAreRefusedAndNoFileIsWritten) {
  server_.serve("/", html("<a id=a href=/saved.bin download>x</a><script>"
                          "document.getElementById('a').click();"
                          "setTimeout(() => { location.href = '/attachment.txt'; }, 500);"
                          "</script>"));
  server_.serve("/saved.bin", {200, "saved", {{"Content-Type", "application/octet-stream"}}});
  server_.serve("/attachment.txt",
                {200,
                 "attached",
                 {{"Content-Type", "text/plain"},
                  {"Content-Disposition", "attachment; filename=attachment.txt"}}});
  open(server_.url() + "/");
  wait_for_line("[corvex] 登录窗口: 拒绝下载 " + server_.url() + "/attachment.txt");
  wait_for_line("[corvex] 登录窗口: 拒绝下载 " + server_.url() + "/saved.bin");
  expect_open();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dirs_.root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("saved"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find("attachment"), std::string::npos) << entry.path();
  }
}

TEST_F(LoginWindowProgramTest, ThePageCannotLeadTheWindowToPlainHttpElsewhereOrOutOfTheWeb) {
  // "localhost" leads to this very server: only the refusal keeps the
  // window from it.
  const std::string by_name =
      "http://localhost:" + server_.url().substr(server_.url().rfind(':') + 1) + "/by-name";
  server_.serve(
      "/", html("<script>"
                "setTimeout(() => { location.href = 'http://sso.corvex.example/login'; }, 200);"
                "setTimeout(() => { location.href = '" +
                by_name +
                "'; }, 700);"
                "setTimeout(() => { location.href = '/after'; }, 1200);"
                "</script>"));
  server_.serve("/after", html("<p>after</p>"));
  server_.serve("/by-name", html("<p>by name</p>"));
  open(server_.url() + "/");
  wait_for_line("[corvex] 登录窗口: 拒绝打开 http://sso.corvex.example/login");
  wait_for_line("[corvex] 登录窗口: 拒绝打开 " + by_name);
  // The refusals left the page where it was: it goes on where it may.
  wait_for_request("/after");
  EXPECT_FALSE(requested("/by-name"));
  expect_open();
}

TEST_F(LoginWindowProgramTest, ALinkForANewWindowOpensInTheSameWindow) {
  const std::string whole_page = "style='display:block;position:fixed;inset:0'";
  server_.serve("/", html("<a href=/second target=_blank " + whole_page + ">new window</a>"));
  server_.serve("/second", html("<a href=# onclick=\"window.open('/third'); return false\" " +
                                whole_page + ">window.open</a>"));
  server_.serve("/third", html("<p>third</p>"));
  open(server_.url() + "/");
  const LoginWindowView window = login_.wait_for_window();
  wait_for_request("/");
  test::wait_until(
      [&] {
        login_.click(window, window.width / 2, window.height / 2);
        return requested("/second");
      },
      "the link to be followed", std::chrono::seconds(90));
  test::wait_until(
      [&] {
        login_.click(window, window.width / 2, window.height / 2);
        return requested("/third");
      },
      "window.open to be followed", std::chrono::seconds(90));
  expect_open();
  EXPECT_EQ(test::mapped_windows(), 1u) << "the program shows no other window";
}

TEST_F(LoginWindowProgramTest, RequestsForDevicesAndPermissionsAreDenied) {
  server_.serve("/",
                html("<script>"
                     "Notification.requestPermission().then(p => fetch('/notification/' + p));"
                     "navigator.geolocation.getCurrentPosition(() => fetch('/location/granted'),"
                     "                                         e => fetch('/location/' + e.code));"
                     "navigator.mediaDevices.getUserMedia({video: true, audio: true})"
                     "  .then(() => fetch('/media/granted'), e => fetch('/media/' + e.name));"
                     "</script>"));
  open(server_.url() + "/");
  wait_for_request("/notification/denied");
  wait_for_request("/location/1");  // PERMISSION_DENIED
  // Without a click the web view refuses notifications by itself; the
  // location is asked for.
  wait_for_line("[corvex] 登录窗口: 拒绝权限请求: WebKitGeolocationPermissionRequest");
  test::wait_until(
      [&] {
        const auto paths = server_.requests();
        return std::any_of(paths.begin(), paths.end(),
                           [](const std::string& p) { return p.starts_with("/media/"); });
      },
      "the camera's answer");
  EXPECT_FALSE(requested("/media/granted"));
  expect_open();
}

// How the window ends when it cannot serve, or when the user wants the
// browser; the tray hands the sign-in to the browser in every case.
struct EndCase {
  const char* name;
  // The first page, below the server's URL, or a URL of its own.
  std::string page;
  // Run once the window is shown; none when nothing is to be done.
  std::function<void(const test::LoginWindowDriver&, const LoginWindowView&)> act;
  WebWindowProcess::End end;
  std::string line;  // its reason on standard error, or ""
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WindowEndTest : public LoginWindowProgramTest,
                      public ::testing::WithParamInterface<EndCase> {};

TEST_P(WindowEndTest, TheProgramSaysHowTheWindowWent) {
  const EndCase& c = GetParam();
  server_.serve("/", html("<p>sign in here</p>"));
  std::string page = c.page.starts_with("/") ? server_.url() + c.page : c.page;
  if (const auto at = page.find("CLOSED_PORT"); at != std::string::npos) {
    page.replace(at, std::string("CLOSED_PORT").size(), std::to_string(closed_port()));
  }
  open(page);
  if (c.act) {
    const LoginWindowView window = login_.wait_for_window();
    wait_for_request("/");
    c.act(login_, window);
  }
  ASSERT_TRUE(run_until([this] { return end_.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(end_->failed, c.end.failed);
  EXPECT_EQ(end_->text, c.end.text);
  EXPECT_EQ(end_->to_browser, c.end.to_browser);
  if (!c.line.empty()) {
    const auto lines = capture_.err_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(c.line);
    })) << c.line;
  }
  test::wait_until([] { return test::login_window_processes(::getpid()).empty(); },
                   "the window's processes to end");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowEndTest,
    ::testing::Values(
        EndCase{"TheUserChoosesTheBrowser",
                "/",
                [](const test::LoginWindowDriver& login, const LoginWindowView& window) {
                  login.click_open_in_browser(window);
                },
                {.failed = false, .text = {}, .to_browser = true},
                ""},
        EndCase{"TheFirstPageDoesNotLoad",
                "http://127.0.0.1:CLOSED_PORT/realms/employees",
                nullptr,
                {.failed = true, .text = "登录窗口无法显示登录页", .to_browser = false},
                "[corvex] 登录窗口: 登录页无法加载: http://127.0.0.1:"},
        EndCase{
            "TheFirstPageIsNotAllowed",
            "http://sso.corvex.example/realms/employees",
            nullptr,
            {.failed = true, .text = "登录窗口无法显示登录页", .to_browser = false},
            "[corvex] 登录窗口: 登录页地址不被允许: http://sso.corvex.example/realms/employees"},
        EndCase{"ItsWebProcessCrashes",
                "/",
                [](const test::LoginWindowDriver&, const LoginWindowView&) {
                  bool killed = false;
                  for (const pid_t pid : test::descendants_of(::getpid())) {
                    if (test::process_name(pid).starts_with("WebKitWebProces"))
                      killed = ::kill(pid, SIGKILL) == 0;
                  }
                  ASSERT_TRUE(killed) << "no web process found";
                },
                {.failed = true, .text = "登录窗口无法显示登录页", .to_browser = false},
                "[corvex] 登录窗口: 网页进程崩溃"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex
