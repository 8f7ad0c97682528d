// Whether a tray shows the icon.
//
// A status-notifier tray shows it while org.kde.StatusNotifierWatcher is
// owned on the session bus and says a host is registered (its
// IsStatusNotifierHostRegistered property, read again at its
// StatusNotifierHostRegistered and, from KDE's watcher,
// StatusNotifierHostUnregistered signals). Without a watcher the indicator
// falls back to a legacy X tray icon, which shows only while a system tray
// manager owns the screen's selection: `legacy_tray` asks that, when the
// watcher goes and whenever the desktop says the selection changed hands
// (legacy_tray_changed). Nothing polls: an idle tray stays asleep.
//
// UI thread only: GIO delivers the bus's news on the thread-default main
// context of whoever starts it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "client/shell/gobject_ptr.h"

namespace corvex {

class TrayPresence {
 public:
  // `on_change` runs whenever the answer of `shown` changes.
  TrayPresence(std::function<bool()> legacy_tray, std::function<void(bool shown)> on_change);
  ~TrayPresence();
  TrayPresence(const TrayPresence&) = delete;
  TrayPresence& operator=(const TrayPresence&) = delete;

  // Starts watching; without a session bus nothing ever shows the icon.
  void start();
  bool shown() const { return shown_; }
  // A system tray manager took or left the legacy tray selection. Counts
  // only once the bus has said that no watcher is there.
  void legacy_tray_changed() {
    if (watcher_known_ && !watcher_) decide();
  }

  static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer self);
  static void on_property(GObject* source, GAsyncResult* result, gpointer self);
  void read_property();
  void decide();

  std::function<bool()> legacy_tray_;
  std::function<void(bool)> on_change_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  guint watch_ = 0;
  guint subscription_ = 0;
  bool watcher_known_ = false;  // whether `watcher_` is the bus's answer yet
  bool watcher_ = false;
  bool host_ = false;
  bool shown_ = false;
};

}  // namespace corvex
