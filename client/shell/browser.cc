#include "client/shell/browser.h"

#include <gio/gio.h>

#include "client/shell/gobject_ptr.h"

namespace corvex {

Status Browser::open(const std::string& url) {
  GError* raw = nullptr;
  // No launch context: the browser gets the tray's own environment, which
  // names the desktop session it is to show itself in.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return ok_status();
  const GErrorPtr error(raw);
  return Error{error ? std::string(error->message) : std::string("未知错误")};
}

}  // namespace corvex
