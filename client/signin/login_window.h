// The sign-in window: the identity server's own pages in a web view,
// labelled "login". The client renders nothing of its own in it and keeps
// no handle to it: closing looks it up by its label.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/shell/shell.h"

namespace corvex {

class LoginWindow {
 public:
  static constexpr char kLabel[] = "login";
  static constexpr char kTitle[] = "飞书登录 — Corvex";
  static constexpr int kWidth = 480;  // inner size, logical pixels
  static constexpr int kHeight = 660;
  // Begins the text of a window that could not be opened.
  static constexpr char kNotOpenedText[] = "无法打开登录窗口";

  // How the window went, as `on_gone` hears it.
  struct Gone {
    enum class How {
      kClosed,     // by the user, or by close()
      kToBrowser,  // the user chose "在浏览器中打开"
      kFailed,     // there is no window, or it cannot serve: see `failure`
    };
    How how = How::kClosed;
    // When failed, why: it was refused ("无法打开登录窗口: …": the URL is
    // not absolute, a window labelled "login" exists, its program cannot
    // start), or its program could not show it, could not load the first
    // page, or ended unexpectedly.
    std::string failure;
  };
  using OnGone = std::function<void(const Gone&)>;

  // Posts the window's creation on `url` to the UI thread and returns
  // without waiting (when called on the UI thread the window exists when it
  // returns). The error is the shell's, when the task cannot be posted.
  // `on_gone` runs once on the UI thread when the window is gone, or at once
  // when it was refused, so that a waiting sign-in never waits for a window
  // that is not there.
  static Status open(const ShellHandle& shell, const std::string& url, OnGone on_gone);

  // Posts the closing of the window labelled "login"; every failure is ignored.
  static void close(const ShellHandle& shell);
};

}  // namespace corvex
