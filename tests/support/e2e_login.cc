#include "tests/support/e2e_login.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/desktop_session.h"
#include "tests/support/process_tree.h"
#include "tests/support/x_window.h"

namespace corvex::test {
namespace {

constexpr char kTitle[] = "飞书登录 — Corvex";

// As the kernel names them (15 bytes at most).
constexpr char kProgramName[] = "corvex-login-wi";
constexpr const char* kWindowProcessNames[] = {kProgramName, "WebKitWebProces", "WebKitNetworkPr",
                                               "bwrap", "xdg-dbus-proxy"};

// The provider's sign-in button (#2563eb).
constexpr std::uint32_t kButtonColour = 0x2563eb;

}  // namespace

pid_t login_window_program(pid_t below) { return descendant_named(below, kProgramName); }

// The names in the table are all different, so a process is listed at most once.
std::vector<pid_t> login_window_processes(pid_t below) {
  std::vector<pid_t> found;
  for (const pid_t process : descendants_of(below)) {
    const std::string name = process_name(process);
    for (const char* window_name : kWindowProcessNames) {
      if (name == window_name) found.push_back(process);
    }
  }
  return found;
}

// Needs at least two arguments, because the error text quotes argv[0] and argv[1]. Both output
// files are shared by all runs in the same scratch folder, so runs must not overlap.
std::string LoginWindowDriver::run(const std::vector<std::string>& argv) const {
  ChildProcess tool(argv, scratch_ / "tool.out", scratch_ / "tool.err");
  const int status = tool.wait(std::chrono::minutes(2));
  if (status != 0) {
    throw std::runtime_error(argv.at(0) + " " + argv.at(1) + " failed with " +
                             std::to_string(status) + ": " + read_file(scratch_ / "tool.err"));
  }
  return read_file(scratch_ / "tool.out");
}

LoginWindowView LoginWindowDriver::wait_for_window() const {
  LoginWindowView view;
  // Looked for through Xlib rather than `xdotool search`, which gives up
  // when another window goes away while it looks.
  wait_until([&] { return !(view.window_id = find_window(kTitle)).empty(); }, "the login window",
             std::chrono::minutes(2));
  view.title = run({"xdotool", "getwindowname", view.window_id});
  if (view.title.ends_with('\n')) view.title.pop_back();
  // WINDOW=…, X=…, Y=…, WIDTH=…, HEIGHT=…, SCREEN=…, one a line.
  std::map<std::string, std::string> geometry;
  std::istringstream lines(run({"xdotool", "getwindowgeometry", "--shell", view.window_id}));
  // Splits at the first equals sign: "WIDTH=480" is stored as "480" under "WIDTH". Lines without
  // one are skipped, and a missing key makes at() below throw.
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) geometry[line.substr(0, equals)] = line.substr(equals + 1);
  }
  view.x = std::stoi(geometry.at("X"));
  view.y = std::stoi(geometry.at("Y"));
  view.width = std::stoi(geometry.at("WIDTH"));
  view.height = std::stoi(geometry.at("HEIGHT"));
  return view;
}

void LoginWindowDriver::wait_for_sign_in_form(const LoginWindowView& window) const {
  // The web view paints the page some time after the window appears; a
  // keystroke before that would be lost.
  wait_until([&] { return form_painted(window); },
             "the identity provider's sign-in form in the login window", std::chrono::minutes(2));
}

bool LoginWindowDriver::form_painted(const LoginWindowView& window) const {
  // A count rather than a single pixel, so a few stray pixels of a similar colour do not pass for
  // the button; exactly 1000 is still too few.
  return pixels_near(window.window_id, kButtonColour) > 1000;
}

std::string LoginWindowDriver::window_with_form() const {
  const std::string window = find_window(kTitle);
  // The colour is checked on the same window id that is returned, and the && skips that check when
  // no window was found.
  return !window.empty() && pixels_near(window, kButtonColour) > 1000 ? window : std::string();
}

void LoginWindowDriver::sign_in(const LoginWindowView& window, const std::string& user,
                                const std::string& password,
                                const std::filesystem::path& screenshot) const {
  // The type and key commands below name no window, so their keystrokes go to whichever has the
  // focus; this has to come first.
  run({"xdotool", "windowfocus", "--sync", window.window_id});
  run({"xdotool", "type", "--delay", "20", user});
  run({"xdotool", "key", "Tab"});
  run({"xdotool", "type", "--delay", "20", password});
  // Taken before Return, while the filled-in form is still on show.
  run({"import", "-window", window.window_id, screenshot.string()});
  run({"xdotool", "key", "Return"});
}

bool LoginWindowDriver::window_exists() const { return !find_window(kTitle).empty(); }

void LoginWindowDriver::click(const LoginWindowView& window, int x, int y) const {
  // "--sync" waits until the pointer has left where it was, and gives up
  // only after 15 s: when it is at the spot already (the second click on
  // the same spot, or the window's centre on the screen's), it never
  // leaves. From a corner it always does.
  run({"xdotool", "mousemove", "0", "0"});
  run({"xdotool", "mousemove", "--sync", "--window", window.window_id, std::to_string(x),
       std::to_string(y), "click", "1"});
}

// Measured from the right edge, so it follows the window's width: at 800 wide the click lands at
// (760, 16). The width is the one stored in the view, so a view taken before a resize would miss.
void LoginWindowDriver::click_open_in_browser(const LoginWindowView& window) const {
  // The button ends the bar on the right; the bar is one button high.
  click(window, window.width - 40, 16);
}

void LoginWindowDriver::screenshot(const LoginWindowView& window,
                                   const std::filesystem::path& file) const {
  run({"import", "-window", window.window_id, file.string()});
}

}  // namespace corvex::test
