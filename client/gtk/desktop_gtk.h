// The desktop toolkit behind the shell: GTK 3 menus, an AppIndicator tray
// icon whose menu a status-notifier host shows, and web windows, each shown
// by the login window program in a process of its own (WebWindowProcess).
//
// Lives on the UI thread: created when the application starts up and
// destroyed there when the event loop has ended, taking the tray icon and
// any open window with it (waiting for each window's program to end).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/gtk/status_window_gtk.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/shell.h"
#include "client/shell/web_window_process.h"

typedef struct _AppIndicator AppIndicator;

namespace corvex {

class LegacyTrayWatch;  // below

class GtkDesktop final : public Desktop {
 public:
  // `application` is not owned; quit() ends its event loop (without one,
  // as in tests that run their own loop, quit() only records the code).
  // `window_program` shows the web windows.
  explicit GtkDesktop(GApplication* application,
                      std::filesystem::path window_program = WebWindowProcess::installed_program());
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>& entries) override;
  Status create_tray_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu,
                          std::function<void(const std::string&)> on_choice) override;
  void set_tray_icon(std::string_view icon_id, TrayIconKind kind) override;
  void set_tray_tooltip(std::string_view icon_id, const std::string& text) override;
  Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) override;
  void close_window(std::string_view label) override;
  void quit(int exit_code) override;
  void show_status_window(const StatusWindowSpec& spec) override;
  bool legacy_tray_present() override;
  void watch_legacy_tray(std::function<void()> changed) override;
  std::string toolkit_version() override;

  // The code of the last quit() request.
  int exit_code() const { return exit_code_; }

  // Where the tray icon's images are written for the tray host to read.
  const std::string& icon_dir() const { return icon_dir_; }

 private:
  Status write_icon(TrayIconKind kind) const;

  GApplication* application_;
  std::filesystem::path window_program_;
  int exit_code_ = 0;
  std::shared_ptr<TrayMenu> menu_;
  std::function<void(const std::string&)> on_choice_;
  std::string icon_id_;
  std::string icon_dir_;
  GObjectPtr<AppIndicator> indicator_;
  std::map<std::string, std::unique_ptr<WebWindowProcess>, std::less<>> windows_;  // by label
  std::vector<std::unique_ptr<WebWindowProcess>> closing_;  // closed, their programs not yet ended
  std::unique_ptr<StatusWindow> status_window_;             // created when first shown
  std::unique_ptr<LegacyTrayWatch> legacy_tray_watch_;      // once asked for
};

// Whether a system tray manager owns the default X screen's
// "_NET_SYSTEM_TRAY_S<n>" selection; false off X11 (legacy_tray_gtk.cc).
bool x11_system_tray_present();

// Follows the legacy tray selection through the X server's events, as the
// freedesktop system tray protocol provides them, so that nothing has to
// ask again and again: a manager that takes the selection announces itself
// with a "MANAGER" client message to the root window, and one that goes
// away destroys its window. `changed` runs, on the UI thread, at each; it
// then asks x11_system_tray_present(). Nothing happens off X11.
// Lives in legacy_tray_gtk.cc, apart from Xlib's macros.
class LegacyTrayWatch {
 public:
  explicit LegacyTrayWatch(std::function<void()> changed);
  ~LegacyTrayWatch();
  LegacyTrayWatch(const LegacyTrayWatch&) = delete;
  LegacyTrayWatch& operator=(const LegacyTrayWatch&) = delete;

 private:
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  void follow_owner();

  std::function<void()> changed_;
  GdkDisplay* display_ = nullptr;  // null off X11: then nothing is watched
  unsigned long selection_ = 0;    // the Atom "_NET_SYSTEM_TRAY_S<n>"
  unsigned long manager_ = 0;      // the Atom "MANAGER"
  unsigned long root_ = 0;
  unsigned long owner_ = 0;  // the manager's window being watched, or 0
};

}  // namespace corvex
