#include "tests/support/e2e_login.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>

#include "client/shell/gobject_ptr.h"
#include "tests/support/desktop_session.h"

namespace corvex::test {
namespace {

constexpr char kTitle[] = "飞书登录 — Corvex";

// Pixels of the provider's sign-in button (#2563eb) in a picture.
std::size_t button_pixels(const std::filesystem::path& picture) {
  GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_file(picture.c_str(), nullptr));
  if (!image) return 0;
  const int width = gdk_pixbuf_get_width(image.get()), height = gdk_pixbuf_get_height(image.get());
  const int stride = gdk_pixbuf_get_rowstride(image.get()), channels = gdk_pixbuf_get_n_channels(image.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  const auto near = [](int value, int wanted) { return value > wanted - 12 && value < wanted + 12; };
  std::size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guint8* p = pixels + y * stride + x * channels;
      if (near(p[0], 0x25) && near(p[1], 0x63) && near(p[2], 0xeb)) ++count;
    }
  }
  return count;
}

}  // namespace

std::string LoginWindowDriver::run(const std::vector<std::string>& argv) const {
  ChildProcess tool(argv, scratch_ / "tool.out", scratch_ / "tool.err");
  const int status = tool.wait(std::chrono::minutes(2));
  if (status != 0) {
    throw std::runtime_error(argv.at(0) + " " + argv.at(1) + " failed with " + std::to_string(status) + ": " +
                             read_file(scratch_ / "tool.err"));
  }
  return read_file(scratch_ / "tool.out");
}

LoginWindowView LoginWindowDriver::wait_for_window() const {
  LoginWindowView view;
  const std::string found = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", kTitle});
  view.window_id = found.substr(0, found.find('\n'));
  view.title = run({"xdotool", "getwindowname", view.window_id});
  if (view.title.ends_with('\n')) view.title.pop_back();
  // WINDOW=…, X=…, Y=…, WIDTH=…, HEIGHT=…, SCREEN=…, one a line.
  std::map<std::string, std::string> geometry;
  std::istringstream lines(run({"xdotool", "getwindowgeometry", "--shell", view.window_id}));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) geometry[line.substr(0, equals)] = line.substr(equals + 1);
  }
  view.width = std::stoi(geometry.at("WIDTH"));
  view.height = std::stoi(geometry.at("HEIGHT"));
  return view;
}

void LoginWindowDriver::wait_for_sign_in_form(const LoginWindowView& window) const {
  const auto picture = scratch_ / "form-check.png";
  // The web view paints the page some time after the window appears; a
  // keystroke before that would be lost.
  wait_until(
      [&] {
        run({"import", "-window", window.window_id, picture.string()});
        return button_pixels(picture) > 1000;
      },
      "the identity provider's sign-in form in the login window", std::chrono::minutes(2));
}

void LoginWindowDriver::sign_in(const LoginWindowView& window, const std::string& user,
                                const std::string& password, const std::filesystem::path& screenshot) const {
  run({"xdotool", "windowfocus", "--sync", window.window_id});
  run({"xdotool", "type", "--delay", "20", user});
  run({"xdotool", "key", "Tab"});
  run({"xdotool", "type", "--delay", "20", password});
  run({"import", "-window", window.window_id, screenshot.string()});
  run({"xdotool", "key", "Return"});
}

bool LoginWindowDriver::window_exists() const {
  ChildProcess search({"xdotool", "search", "--name", kTitle}, scratch_ / "tool.out", scratch_ / "tool.err");
  return search.wait(std::chrono::minutes(1)) == 0;
}

}  // namespace corvex::test
