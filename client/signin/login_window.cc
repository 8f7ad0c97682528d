#include "client/signin/login_window.h"

#include <utility>

namespace corvex {

Status LoginWindow::open(const ShellHandle& shell, const std::string& url,
                         std::function<void()> on_closed) {
  const bool posted = shell.post([shell, url, on_closed = std::move(on_closed)]() mutable {
    const auto desktop = shell.desktop();
    const WebWindowSpec spec{kLabel, kTitle, url, kWidth, kHeight};
    if (!desktop || !desktop->open_web_window(spec, on_closed)) {
      if (on_closed) on_closed();
    }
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
