#include "client/signin/login_window.h"

#include <memory>
#include <utility>

namespace corvex {

Status LoginWindow::open(const ShellHandle& shell, const std::string& url, OnGone on_gone) {
  if (!on_gone) on_gone = [](const std::optional<std::string>&) {};
  const bool posted = shell.post([shell, url, on_gone = std::move(on_gone)] {
    // Both callbacks run on this thread, the failure first.
    auto failure = std::make_shared<std::optional<std::string>>();
    const WebWindowSpec spec{
        .label = kLabel,
        .title = kTitle,
        .url = url,
        .width = kWidth,
        .height = kHeight,
        .on_failure = [failure](const std::string& why) { *failure = why; },
    };
    const auto desktop = shell.desktop();
    const Status opened = desktop ? desktop->open_web_window(spec, [failure, on_gone] { on_gone(*failure); })
                                  : Status(Error{"桌面已关闭"});
    if (!opened) on_gone(std::string(kNotOpenedText) + ": " + opened.error());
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
