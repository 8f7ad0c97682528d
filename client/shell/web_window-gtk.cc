// Web-view windows: a GTK window holding a WebKitGTK view of one external
// page. The view gets no script message handler or any other way for a page
// to reach the program.
#include <webkit2/webkit2.h>

#include <exception>
#include <string>
#include <utility>

#include "client/common/log.h"
#include "client/shell/desktop_gtk.h"

namespace corvex {

void GtkDesktop::on_window_destroyed(GtkWidget*, gpointer data) {
  std::unique_ptr<WindowEntry> entry(static_cast<WindowEntry*>(data));
  entry->desktop->windows_.erase(entry->label);
  try {
    if (entry->on_destroyed) entry->on_destroyed();
  } catch (const std::exception& e) {
    log_error(std::string("窗口关闭处理失败: ") + e.what());
  } catch (...) {
    log_error("窗口关闭处理失败");
  }
}

Status GtkDesktop::open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) {
  if (windows_.contains(spec.label)) return Error{"窗口 " + spec.label + " 已存在"};
  if (!g_uri_is_valid(spec.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return Error{"不是绝对 URL: " + spec.url};
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_name(window, spec.label.c_str());

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());

  windows_.emplace(spec.label, window);
  auto* entry = new WindowEntry{this, spec.label, std::move(on_destroyed)};  // freed when destroyed
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), entry);
  gtk_widget_show_all(window);
  return ok_status();
}

void GtkDesktop::close_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found != windows_.end()) gtk_widget_destroy(found->second);
}

}  // namespace corvex
