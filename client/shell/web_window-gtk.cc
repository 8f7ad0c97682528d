// Web windows: each one is the login window program, started for the window
// and ended with it, so that the tray itself never loads a web view. The
// program gives pages no way to reach it or the tray.
#include <exception>
#include <string>
#include <utility>

#include "client/shell/desktop_gtk.h"

namespace corvex {

Status GtkDesktop::open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) {
  if (windows_.contains(spec.label)) return Error{"窗口 " + spec.label + " 已存在"};
  if (!g_uri_is_valid(spec.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return Error{"不是绝对 URL: " + spec.url};
  }
  const login_window::Request request{spec.url, spec.title, spec.width, spec.height};
  auto started = WebWindowProcess::start(
      window_program_, request,
      [this, label = spec.label, on_failure = spec.on_failure,
       on_destroyed = std::move(on_destroyed)](const WebWindowProcess::End& end) {
        // The window is gone from the map before anyone hears of it, so that
        // the label is free again for whoever is told.
        (void)windows_.erase(label);
        if (end.failed && on_failure) on_failure(end.text);
        if (on_destroyed) on_destroyed();
      });
  if (!started) return Error{started.error()};
  windows_.emplace(spec.label, std::move(*started));
  return ok_status();
}

void GtkDesktop::close_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found != windows_.end()) found->second->close();
}

}  // namespace corvex
