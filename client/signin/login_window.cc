/*
 * Opens and closes the sign-in window through tasks posted to the UI thread. The window's
 * callbacks record the outcome in a shared value, which the final one passes to the caller.
 */
#include "client/signin/login_window.h"

#include <memory>
#include <utility>

namespace corvex {

Status LoginWindow::open(const ShellHandle& shell, const std::string& url, OnGone on_gone) {
  // Calling an empty std::function throws, so a no-op stands in for it.
  if (!on_gone) on_gone = [](const Gone&) {};
  const bool posted = shell.post([shell, url, on_gone = std::move(on_gone)] {
    // All three callbacks run on this thread, the reason first.
    auto gone = std::make_shared<Gone>();
    const WebWindowSpec spec{
        .label = kLabel,
        .title = kTitle,
        .url = url,
        .width = kWidth,
        .height = kHeight,
        .on_failure =
            [gone](const std::string& why) {
              *gone = Gone{Gone::How::kFailed, why};
            },
        .on_to_browser =
            [gone] {
              *gone = Gone{Gone::How::kToBrowser, {}};
            },
    };
    // Looked up when the task runs, not when it is posted; a null desktop becomes a refusal below.
    const auto desktop = shell.desktop();
    // With no failure or browser choice recorded, the value still holds its default, kClosed.
    const Status opened = desktop
                              ? desktop->open_web_window(spec, [gone, on_gone] { on_gone(*gone); })
                              : Status(Error{"桌面已关闭"});
    if (!opened)
      on_gone(Gone{Gone::How::kFailed, std::string(kNotOpenedText) + ": " + opened.error()});
  });
  if (!posted) return Error{"事件循环已结束,无法打开登录窗口"};
  return ok_status();
}

void LoginWindow::close(const ShellHandle& shell) {
  (void)shell.post([shell] {
    if (const auto desktop = shell.desktop()) desktop->close_window(kLabel);
  });
}

}  // namespace corvex
