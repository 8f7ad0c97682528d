// What the tray hands the login window program, and what the program's exit
// status tells the tray.
//
// The tray writes one request line into a pipe that becomes the program's
// standard input, and keeps the pipe's write end open for as long as the
// window should stay: the end of the stream is the program's signal to
// close. The URL never appears on the command line or in the environment,
// where other local users could read it in /proc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvex::login_window {

struct Request {
  std::string url;  // absolute; loaded as an external page
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;

  friend bool operator==(const Request&, const Request&) = default;
};

// One JSON object on one line, line feed included.
std::string encode(const Request& request);
// The request of one line (its line feed removed or not); an error text when
// it is not a request.
Result<Request> decode(std::string_view line);

// A longer request is refused by both sides: it must fit into a pipe's
// buffer at once, since the tray writes it before the program starts.
inline constexpr std::size_t kMaxRequestSize = 16 * 1024;

// Exit statuses of the program. Any other ending (another status, a signal)
// is a crash.
// The window was shown and is gone: closed by the user, or on request.
inline constexpr int kExitClosed = 0;
// No window could be shown; the reason went to standard error.
inline constexpr int kExitRefused = 2;
// The user chose "在浏览器中打开": the tray hands the sign-in to the browser.
inline constexpr int kExitToBrowser = 3;
// The window was shown but cannot serve: its first page did not load, or
// its web process crashed; the reason went to standard error.
inline constexpr int kExitPageFailed = 4;

}  // namespace corvex::login_window
