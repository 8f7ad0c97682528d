// corvex-demo-session: the demo's scripted session, for a machine without a
// display. scripts/run.sh starts it under Xvfb with a private session bus,
// after the demo stack is up and the OLV_* variables point at it. It walks
// through what a user would do, through the same channels a user and a tray
// host have: starts corvex in a session with its own keychain, chooses
// "连接" in the tray menu (over D-Bus), signs the demo user in by typing
// into the real login window (through the X server), waits for the tunnel,
// chooses "断开" and then "退出". Every text the tray's status line shows is
// printed as it appears; the program's own lines are echoed; a screenshot of
// the filled-in login window is saved.
//
//   corvex-demo-session SCREENSHOT_DIR
//
// Exits 0 when the whole session went as it should, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io.h"
#include "tests/support/e2e_desktop.h"
#include "tests/support/e2e_login.h"
#include "tests/support/oidc_provider.h"

namespace {

using corvex::test::CorvexDesktop;
using corvex::test::LoginWindowDriver;
using corvex::test::OidcProvider;

// One whole line per write, so that the recorder's thread and this one never
// split each other's lines.
void print(const std::string& text) {
  (void)corvex::write_all(STDOUT_FILENO, "[demo] " + text + "\n");
}

int run(const std::filesystem::path& screenshot_dir) {
  CorvexDesktop desktop({
      .program = CORVEX_PROGRAM,
      .echo = true,
      .on_status = [](const std::string& text) { print("tray status: " + text); },
  });
  // The program's own lines so far come first.
  const auto say = [&](const std::string& text) {
    desktop.program().echo_pending();
    print(text);
  };
  const auto show_menu = [&] {
    const std::string picture = desktop.picture();
    say("the tray menu now:\n" + picture.substr(0, picture.size() - 1));
  };
  print("starting corvex in a desktop session of its own");
  desktop.start();
  show_menu();

  say("choosing 连接");
  desktop.click("连接");
  const LoginWindowDriver login(desktop.dirs().root());
  const auto window = login.wait_for_window();
  say("the login window is open: \"" + window.title + "\", " + std::to_string(window.width) +
      " x " + std::to_string(window.height));
  login.wait_for_sign_in_form(window);
  const auto screenshot = screenshot_dir / "login-window.png";
  say(std::string("signing in as ") + OidcProvider::kDemoUser + " / " +
      OidcProvider::kDemoPassword);
  login.sign_in(window, OidcProvider::kDemoUser, OidcProvider::kDemoPassword, screenshot);
  say("screenshot of the login window: " + screenshot.string());

  const std::size_t connected = desktop.statuses().wait_for("● 已连接:demo");
  desktop.wait_for_icon("connected");
  show_menu();

  say("choosing 断开");
  desktop.click("断开");
  desktop.statuses().wait_for("● 已断开", connected);
  desktop.wait_for_icon("disconnected");
  show_menu();

  say("choosing 退出");
  desktop.click("退出");
  const int status = desktop.program().wait();
  say("corvex ended with status " + std::to_string(status));
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)corvex::write_all(STDERR_FILENO, "usage: corvex-demo-session SCREENSHOT_DIR\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    return run(std::filesystem::absolute(argv[1]));
  } catch (const std::exception& e) {
    (void)corvex::write_all(STDERR_FILENO,
                            std::string("[demo] the scripted session failed: ") + e.what() + "\n");
    return 1;
  }
}
