// Windows seen through the X server, as a window manager or a user sees
// them. Kept apart: Xlib's headers define macros (Status, None, Bool) that
// clash with the project's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvex::test {

// The id of a mapped top-level window whose title (_NET_WM_NAME) is
// `title`, as xdotool prints it; "" when there is none.
std::string find_window(const std::string& title);

// The start-up id the window was shown for (_NET_STARTUP_ID), or "".
std::string startup_id(const std::string& window_id);

// A stand-in system tray manager: owns the screen's "_NET_SYSTEM_TRAY_S<n>"
// selection, as a legacy X tray does, for as long as it exists, and
// announces it with the "MANAGER" client message as a real manager does.
// It takes no icons in.
class LegacyTrayOwner {
 public:
  LegacyTrayOwner();  // throws when the selection cannot be owned
  ~LegacyTrayOwner();
  LegacyTrayOwner(const LegacyTrayOwner&) = delete;
  LegacyTrayOwner& operator=(const LegacyTrayOwner&) = delete;

 private:
  unsigned long window_ = 0;
};

// How many top-level windows are mapped now, whatever their titles.
std::size_t mapped_windows();

// Asks an X window to close, as a window manager does when the user clicks
// its close button (WM_DELETE_WINDOW). `window_id` as xdotool prints it.
void close_window(const std::string& window_id);

// How many of the window's pixels are within 11 of `rgb` (0xRRGGBB) in each
// channel, as painted now; 0 when the window cannot be read.
std::size_t pixels_near(const std::string& window_id, std::uint32_t rgb);

}  // namespace corvex::test
