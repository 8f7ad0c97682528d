#include "client/gtk/desktop_gtk.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <exception>
#include <string>
#include <utility>

#include "client/common/guarded.h"
#include "client/gtk/tray_menu_gtk.h"
#include "client/shell/tray_images.h"

namespace corvex {

namespace {

struct ChoiceData {
  std::function<void(const std::string&)>* on_choice;
  std::string id;
};

void free_choice(gpointer data, GClosure*) { delete static_cast<ChoiceData*>(data); }

// A tray host can send a click for a greyed-out entry over D-Bus, and GTK
// activates it all the same, a check item's tick already flipped by the time
// this runs. Such a choice is no choice: the tick goes back and nothing is
// dispatched, so that a switch the organisation locked stays as it is.
bool refuse_insensitive(GtkMenuItem* item) {
  if (gtk_widget_is_sensitive(GTK_WIDGET(item))) return false;
  static bool restoring = false;  // the UI thread only; setting the tick activates the item again
  if (GTK_IS_CHECK_MENU_ITEM(item) && !restoring) {
    restoring = true;
    auto* check = GTK_CHECK_MENU_ITEM(item);
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    restoring = false;
  }
  return true;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  if (g_object_get_data(G_OBJECT(item), kQuietTick) != nullptr) return;
  if (refuse_insensitive(item)) return;
  const auto* choice = static_cast<const ChoiceData*>(data);
  guarded("菜单 " + choice->id + " 失败", [choice] { (*choice->on_choice)(choice->id); });
}

}  // namespace

GtkDesktop::GtkDesktop(GApplication* application, std::filesystem::path window_program)
    : application_(application), window_program_(std::move(window_program)) {}

GtkDesktop::~GtkDesktop() {
  status_window_.reset();
  windows_.clear();  // each waits for its program to end
  closing_.clear();
  indicator_.reset();
  menu_.reset();
}

// The indicator hands the tray host a name and a directory, not pixels, so
// each image is written as a file into a directory of this session's own.
// The embedded images are PNG files already: their bytes are written as
// they are, with no image library loaded to decode and encode them again.
Status GtkDesktop::write_icon(TrayIconKind kind) const {
  GError* raw = nullptr;
  GBytesPtr png(
      g_resources_lookup_data(tray_image_resource(kind), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  GErrorPtr error(raw);
  if (!png) return Error{error ? error->message : "图标无法读取"};
  gsize png_size = 0;
  const auto* bytes = static_cast<const gchar*>(g_bytes_get_data(png.get(), &png_size));
  // Replaced atomically: the tray host may be reading the previous one.
  const std::string file = icon_dir_ + "/" + tray_image_name(kind) + ".png";
  raw = nullptr;
  if (!g_file_set_contents(file.c_str(), bytes, static_cast<gssize>(png_size), &raw)) {
    error.reset(raw);
    return Error{error ? error->message : "图标无法写入"};
  }
  return ok_status();
}

Result<BuiltMenu> GtkDesktop::build_menu(const std::vector<MenuEntry>& entries) {
  return build_tray_menu(entries);
}

Status GtkDesktop::create_tray_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu,
                                    std::function<void(const std::string&)> on_choice) {
  if (indicator_) return Error{"托盘图标已存在"};
  if (!menu || !menu->menu) return Error{"没有菜单"};

  icon_dir_ = std::string(g_get_user_runtime_dir()) + "/corvex-tray";
  if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0) {
    return Error{"无法创建图标目录 " + icon_dir_ + ": " + g_strerror(errno)};
  }
  if (auto written = write_icon(spec.initial); !written) return written;
  // The indicator's fallback status icon (used when the StatusNotifier
  // watcher goes away) looks for this folder in the icon theme's search
  // path, and libayatana-appindicator 0.5.92 reads past the end of that
  // list when the folder is not in it. Adding it first keeps the search
  // inside the list; the icons' names are ours alone.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());

  on_choice_ = std::move(on_choice);
  menu_ = std::move(menu);
  for (const auto& choice : menu_->choices) {
    g_signal_connect_data(choice.item.get(), "activate", G_CALLBACK(on_activate),
                          new ChoiceData{&on_choice_, choice.id}, free_choice, GConnectFlags{});
  }

  // The indicator's id names the program to tray hosts; the shell finds the
  // icon by `spec.id`.
  indicator_.reset(app_indicator_new_with_path("corvex", tray_image_name(spec.initial),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               icon_dir_.c_str()));
  if (!indicator_) return Error{"无法创建托盘图标"};
  icon_id_ = spec.id;
  app_indicator_set_title(indicator_.get(), spec.tooltip.c_str());
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_->menu.get()));
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return ok_status();
}

void GtkDesktop::set_tray_icon(std::string_view icon_id, TrayIconKind kind) {
  if (!indicator_ || icon_id != icon_id_) return;
  if (!write_icon(kind)) return;
  app_indicator_set_icon_full(indicator_.get(), tray_image_name(kind), "Corvex");
}

// StatusNotifier items have no tooltip of libayatana-appindicator's making:
// hosts show the item's title instead (and the fallback status icon takes it
// as its tooltip), so the title carries the status line.
void GtkDesktop::set_tray_tooltip(std::string_view icon_id, const std::string& text) {
  if (!indicator_ || icon_id != icon_id_) return;
  app_indicator_set_title(indicator_.get(), text.c_str());
}

// Web windows: each one is the login window program, started for the window
// and ended with it, so that the tray itself never loads a web view. The
// program gives pages no way to reach it or the tray.
Status GtkDesktop::open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) {
  if (windows_.contains(spec.label)) return Error{"窗口 " + spec.label + " 已存在"};
  if (!g_uri_is_valid(spec.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return Error{"不是绝对 URL: " + spec.url};
  }
  const login_window::Request request{spec.url, spec.title, spec.width, spec.height};
  auto started = WebWindowProcess::start(
      window_program_, request,
      [this, on_failure = spec.on_failure, on_to_browser = spec.on_to_browser,
       on_destroyed = std::move(on_destroyed)](const WebWindowProcess::End& end) {
        // The ended program (reaped by now) is dropped before anyone hears
        // of it, so that its label is free for whoever is told.
        std::erase_if(windows_, [](const auto& window) { return window.second->pid() < 0; });
        std::erase_if(closing_, [](const auto& window) { return window->pid() < 0; });
        if (end.failed && on_failure) on_failure(end.text);
        if (end.to_browser && on_to_browser) on_to_browser();
        if (on_destroyed) on_destroyed();
      });
  if (!started) return Error{started.error()};
  windows_.emplace(spec.label, std::move(*started));
  return ok_status();
}

// The label is free at once, as when a window is destroyed; the program may
// take a moment to end, and is told about when it has.
void GtkDesktop::close_window(std::string_view label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return;
  closing_.push_back(std::move(found->second));
  windows_.erase(found);
  closing_.back()->close();
}

void GtkDesktop::show_status_window(const StatusWindowSpec& spec) {
  if (!status_window_) status_window_ = std::make_unique<StatusWindow>(spec, menu_);
  status_window_->present(spec.activation_token);
}

bool GtkDesktop::legacy_tray_present() { return x11_system_tray_present(); }

void GtkDesktop::watch_legacy_tray(std::function<void()> changed) {
  legacy_tray_watch_ = std::make_unique<LegacyTrayWatch>(std::move(changed));
}

std::string GtkDesktop::toolkit_version() {
  return std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
         "." + std::to_string(gtk_get_micro_version());
}

void GtkDesktop::quit(int exit_code) {
  exit_code_ = exit_code;
  if (application_) g_application_quit(application_);
}

}  // namespace corvex
