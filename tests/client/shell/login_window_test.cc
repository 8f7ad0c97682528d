// The real corvex program with its login window, clicked over the session
// bus as a tray host does, against the test identity provider: what the
// tray process loads, what the window's program is told and how, how each
// way the window can end shows in the log, and that nothing of the window
// outlives the tray.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/web_window_process.h"
#include "client/signin/loopback.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_login.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/private_etc.h"
#include "tests/support/process_tree.h"
#include "tests/support/standin_browser.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using test::ChildProcess;
using test::LoginWindowView;
using test::read_file;
using test::wait_until;

bool maps_hold(pid_t pid, const std::string& piece) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find(piece) != std::string::npos;
}

class LoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever a program below the test leaves behind stays a descendant of
    // the test, where the checks look for it.
    test::adopt_orphans();
    ASSERT_EQ(::setenv("OLV_KEYCLOAK", provider_.issuer_url().c_str(), 1), 0);
    // Nothing listens there: the ticket request after a sign-in fails at once.
    ASSERT_EQ(::setenv("OLV_BRIDGE", "http://127.0.0.1:9", 1), 0);
    // The periodic update check must not go looking for the real server.
    ASSERT_EQ(::setenv("OLV_DL", "http://127.0.0.1:9/corvex", 1), 0);
  }

  // `program`: a copy of the built program somewhere else, or the program itself.
  void start(const std::filesystem::path& program = CORVEX_PROGRAM) {
    start(std::vector<std::string>{program});
  }
  void start(const std::vector<std::string>& command) {
    program_ = std::make_unique<ChildProcess>(command, dirs_.root() / "corvex.out", err_file());
    tray_ = std::make_unique<test::TrayItemClient>(watcher_.wait_for_item());
    wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
               "the tray's readiness line");
  }

  // Clicks "连接" and waits for the provider's form in the login window.
  LoginWindowView open_window() {
    tray_->click(tray_->entry("连接").id);
    const LoginWindowView window = login_.wait_for_window();
    login_.wait_for_sign_in_form(window);
    return window;
  }

  // Starts the tray from a folder without its companion programs: the login
  // window's program cannot start.
  void start_without_companions() {
    const auto alone = dirs_.root() / "bin" / "corvex";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(CORVEX_PROGRAM, alone);
    start(alone);
  }

  // Starts the tray in a mount namespace of its own whose /etc/corvex holds
  // `organisation` as corvex.conf (private_etc.h).
  void start_managed(const std::string& organisation) {
    const auto etc = dirs_.root() / "etc";
    std::filesystem::create_directories(etc);
    test::write_file(etc / "corvex.conf", organisation);
    start(test::with_private_etc_corvex(etc, {CORVEX_PROGRAM}));
  }

  std::filesystem::path err_file() const { return dirs_.root() / "corvex.err"; }
  std::string output() const { return read_file(dirs_.root() / "corvex.out"); }
  std::string errors() const { return read_file(err_file()); }
  pid_t window_program() const { return test::login_window_program(program_->pid()); }

  void wait_for_error_line(const std::string& line) const {
    wait_until([&] { return errors().find(line) != std::string::npos; }, line);
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
  test::TrayWatcher watcher_;
  test::OidcProvider provider_;
  test::LoginWindowDriver login_{dirs_.root()};
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<test::TrayItemClient> tray_;
};

TEST_F(LoginWindowTest, TheTrayLoadsNoWebKitAndTheWindowsProcessesEndWithTheWindow) {
  start();
  const LoginWindowView window = open_window();

  // The window's program gets the authorization URL through its standard
  // input only: other local users can read command lines and environments.
  const pid_t shown_by = window_program();
  EXPECT_GT(shown_by, 0) << "the window is shown by a program of its own";
  for (const char* file : {"cmdline", "environ"}) {
    if (shown_by <= 0) break;
    EXPECT_EQ(read_file("/proc/" + std::to_string(shown_by) + "/" + file).find("code_challenge"),
              std::string::npos)
        << file;
  }

  login_.sign_in(window, test::OidcProvider::kDemoUser, test::OidcProvider::kDemoPassword,
                 dirs_.root() / "filled-in.png");
  // Signed in: the next step, the ticket, fails at the closed port.
  wait_for_error_line("[corvex] 领票失败: ");
  wait_until([&] { return tray_->entry("连接").enabled; }, "连接 to be offered again");
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_FALSE(maps_hold(program_->pid(), library)) << library;
  }

  wait_until([&] { return !login_.window_exists(); }, "the login window to close");
  wait_until([&] { return test::login_window_processes(::getpid()).empty(); },
             "the window's processes to end",
             WebWindowProcess::kCloseGrace + std::chrono::seconds(1));
  // The window's program ended by itself when the tray closed the window.
  EXPECT_EQ(errors().find("登录窗口程序未按时退出"), std::string::npos) << errors();
}

TEST_F(LoginWindowTest, QuittingWithTheWindowOpenLeavesNothingOfItBehind) {
  start();
  (void)open_window();
  const std::vector<pid_t> window_processes = test::login_window_processes(program_->pid());
  ASSERT_FALSE(window_processes.empty());

  tray_->click(tray_->entry("退出").id);
  EXPECT_EQ(program_->wait(), 0) << errors();
  // Anything left would have been handed to this test. The tray killed the
  // window's whole group as it quit; a web process killed that way may
  // still be tearing down its memory for a moment, never for seconds.
  std::vector<std::string> left;
  const auto survivors = [&] {
    left.clear();
    for (const pid_t pid : test::descendants_of(::getpid())) {
      if (std::find(window_processes.begin(), window_processes.end(), pid) !=
          window_processes.end()) {
        left.push_back(test::process_name(pid));
      }
    }
    return left.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!survivors() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left.empty()) << left.front() << " outlived the tray";
  EXPECT_FALSE(login_.window_exists());
}

// The window ends before the sign-in is done; the attempt ends with a log
// line that says how, and the tray offers "连接" again.
struct EndCase {
  const char* name;
  const char* identity_server;  // OLV_KEYCLOAK when not the test provider
  bool without_companions;      // the tray runs from a folder without its companion programs
  // Run once the window shows the form; none when no window is expected.
  std::function<void(const LoginWindowView&, pid_t window_program)> end_window;
  std::string line;
  std::string reason;  // what the status line keeps
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WindowEndTest : public LoginWindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WindowEndTest, TheAttemptEndsAtOnceWithItsOwnLine) {
  const EndCase& c = GetParam();
  if (c.identity_server) {
    ASSERT_EQ(::setenv("OLV_KEYCLOAK", c.identity_server, 1), 0);
  }
  if (c.without_companions) {
    start_without_companions();
  } else {
    start();
  }
  if (c.end_window) {
    const LoginWindowView window = open_window();
    c.end_window(window, window_program());
  } else {
    tray_->click(tray_->entry("连接").id);
  }
  wait_for_error_line(c.line);
  wait_until(
      [&] {
        return tray_->entry("连接").enabled && tray_->menu()[2].label == "● 连接失败:" + c.reason;
      },
      "the flow to end with its failure");
  EXPECT_NE(errors().find("[corvex] 登录失败: "), std::string::npos);
  wait_until([&] { return test::login_window_processes(::getpid()).empty(); },
             "the window's processes to end",
             WebWindowProcess::kCloseGrace + std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowEndTest,
    ::testing::Values(
        EndCase{"TheUserClosesIt", nullptr, false,
                [](const LoginWindowView& window, pid_t) { test::close_window(window.window_id); },
                "[corvex] 登录失败: 登录已取消(登录窗口已关闭)\n", "登录已取消"},
        EndCase{"ItsProgramCrashes", nullptr, false,
                [](const LoginWindowView&, pid_t program) {
                  ASSERT_GT(program, 0);
                  ASSERT_EQ(::kill(program, SIGABRT), 0);
                },
                "[corvex] 登录失败: 登录窗口程序意外结束(信号 6)\n", "无法打开登录页面"},
        // An identity server without a scheme makes no absolute URL: no
        // window can show it.
        EndCase{"ItCannotBeOpened", "sso.corvex.example", false, nullptr,
                "[corvex] 登录失败: 无法打开登录窗口: 不是绝对 URL: sso.corvex.example/",
                "无法打开登录页面"},
        EndCase{"ItsProgramIsMissing", nullptr, true, nullptr,
                "[corvex] 登录失败: 无法打开登录窗口: 无法启动登录窗口程序 ", "无法打开登录页面"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the window cannot serve, the user's own browser does: the tray says
// so, hands the sign-in to the desktop's default browser and waits for the
// same redirect; the sign-in completes there.
TEST_F(LoginWindowTest, WithoutItsWindowProgramTheTraySignsInThroughTheBrowser) {
  const test::StandinBrowser browser(dirs_.root(), test::StandinBrowser::Mode::kSignIn);
  start_without_companions();
  tray_->click(tray_->entry("连接").id);
  wait_for_error_line("[corvex] 登录窗口不可用(无法打开登录窗口: 无法启动登录窗口程序 ");
  // Signed in: the next step, the ticket, fails at the closed port.
  wait_for_error_line("[corvex] 领票失败: ");
  EXPECT_EQ(errors().find("[corvex] 登录失败"), std::string::npos) << errors();
  EXPECT_EQ(browser.wait_for_page(),
            LoopbackReceiver::completion_page(LoopbackReceiver::Page::kBrowser));
  EXPECT_FALSE(login_.window_exists());
}

// An organisation that signs its staff in through their own browser
// ([policy] sign-in = browser) gets no login window, though its program is
// there: the default browser has the sign-in, and it completes.
TEST_F(LoginWindowTest, TheOrganisationsBrowserSignInOpensNoWindow) {
  const test::StandinBrowser browser(dirs_.root(), test::StandinBrowser::Mode::kSignIn);
  start_managed("[policy]\nsign-in = browser\n");
  tray_->click(tray_->entry("连接").id);
  EXPECT_EQ(browser.wait_for_page(),
            LoopbackReceiver::completion_page(LoopbackReceiver::Page::kBrowser));
  // Signed in: the next step, the ticket, fails at the closed port.
  wait_for_error_line("[corvex] 领票失败: ");
  EXPECT_EQ(errors().find("登录窗口不可用"), std::string::npos) << errors();
  EXPECT_EQ(errors().find("[corvex] 配置文件"), std::string::npos) << errors();
  EXPECT_EQ(window_program(), -1);
  EXPECT_FALSE(login_.window_exists());
}

// While the browser has the sign-in, "连接" opens it again on the same
// attempt (the same authorization URL), and "断开" ends the wait, and the
// flow.
TEST_F(LoginWindowTest, ConnectWhileTheBrowserHasTheSignInOpensItAgainAndDisconnectEndsIt) {
  // The user never signs in.
  const test::StandinBrowser browser(dirs_.root(), test::StandinBrowser::Mode::kRecord);
  start_without_companions();
  tray_->click(tray_->entry("连接").id);
  wait_until([&] { return tray_->menu()[2].label == "● 等待浏览器登录…"; },
             "the status of the browser's sign-in");
  EXPECT_TRUE(tray_->entry("连接").enabled);
  EXPECT_TRUE(tray_->entry("断开").enabled);
  EXPECT_FALSE(tray_->entry("重连").enabled);
  const std::string first = browser.wait_for_url();
  EXPECT_NE(first.find("code_challenge="), std::string::npos);

  tray_->click(tray_->entry("连接").id);
  wait_until([&] { return browser.urls().size() == 2; }, "the browser to be opened again");
  EXPECT_EQ(browser.urls()[1], first) << "the same attempt";
  EXPECT_EQ(tray_->menu()[2].label, "● 等待浏览器登录…");

  tray_->click(tray_->entry("断开").id);
  wait_until([&] { return tray_->entry("连接").enabled && tray_->menu()[2].label == "● 已断开"; },
             "the flow to end");
  EXPECT_EQ(errors().find("[corvex] 登录失败"), std::string::npos)
      << "a stop is no failure: " << errors();
}

}  // namespace
}  // namespace corvex
