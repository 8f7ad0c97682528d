// The program's login window seen from outside, through the X server, as a
// user sees it: found by its title, measured, watched until the identity
// provider's sign-in form is painted, typed into with xdotool and
// photographed with ImageMagick's import. For the end-to-end tests and the
// demo's scripted session (both under their own Xvfb).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvex::test {

struct LoginWindowView {
  std::string window_id;  // X window id, as xdotool prints it
  std::string title;
  int x = -1, y = -1;         // position on the screen
  int width = 0, height = 0;  // the X geometry, which is the inner size without a window manager
};

// The login window's program below process `below` (its descendants), or -1.
pid_t login_window_program(pid_t below);
// Every process of a login window below `below`: the program and WebKit's
// helper processes (with the sandbox around them, where there is one).
std::vector<pid_t> login_window_processes(pid_t below);

class LoginWindowDriver {
 public:
  // `scratch` holds the tools' output files.
  explicit LoginWindowDriver(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

  // Waits until a window titled "飞书登录 — Corvex" is mapped; throws after
  // two minutes.
  LoginWindowView wait_for_window() const;
  // Waits until the provider's form (its blue sign-in button) is painted.
  void wait_for_sign_in_form(const LoginWindowView& window) const;
  // Whether it is painted now.
  bool form_painted(const LoginWindowView& window) const;
  // The id of a login window that shows the painted form now, or "".
  std::string window_with_form() const;
  // Types the name, Tab and the password into the focused form, saves a
  // picture of the filled-in window at `screenshot`, then presses Return.
  void sign_in(const LoginWindowView& window, const std::string& user, const std::string& password,
               const std::filesystem::path& screenshot) const;
  // Whether a window with the login window's title is shown now.
  bool window_exists() const;
  // Clicks the left mouse button at (x, y) inside the window, as a user does.
  void click(const LoginWindowView& window, int x, int y) const;
  // Clicks "在浏览器中打开" at the right end of the bar above the page.
  void click_open_in_browser(const LoginWindowView& window) const;
  // Saves a picture of the window at `file`.
  void screenshot(const LoginWindowView& window, const std::filesystem::path& file) const;

 private:
  // Runs a tool; throws unless it exits with status 0. Returns its output.
  std::string run(const std::vector<std::string>& argv) const;

  std::filesystem::path scratch_;
};

}  // namespace corvex::test
