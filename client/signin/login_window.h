// The sign-in window: the identity server's own pages in a web view of the
// tray client, labelled "login". The client renders nothing of its own in it
// and keeps no handle to it: closing looks it up by its label.
#pragma once

#include <functional>
#include <string>

#include "client/shell/shell.h"
#include "protocol/result.h"

namespace corvex {

class LoginWindow {
 public:
  static constexpr char kLabel[] = "login";
  static constexpr char kTitle[] = "飞书登录 — Corvex";
  static constexpr int kWidth = 480;   // inner size, logical pixels
  static constexpr int kHeight = 660;

  // Posts the window's creation on `url` to the UI thread and returns
  // without waiting (when called on the UI thread the window exists when it
  // returns). The error is the shell's, when the task cannot be posted.
  // `on_closed` runs on the UI thread once the window is gone, whoever
  // closed it, or at once when the window was refused (the URL is not
  // absolute, a window labelled "login" already exists), so that a waiting
  // sign-in never waits for a window that is not there.
  static Status open(const ShellHandle& shell, const std::string& url, std::function<void()> on_closed);

  // Posts the closing of the window labelled "login"; every failure is ignored.
  static void close(const ShellHandle& shell);
};

}  // namespace corvex
