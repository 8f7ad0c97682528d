// Whether a tray shows the icon.
//
// A status-notifier tray shows it while org.kde.StatusNotifierWatcher is
// owned on the session bus and says a host is registered (its
// IsStatusNotifierHostRegistered property, read again at its
// StatusNotifierHostRegistered and, from KDE's watcher,
// StatusNotifierHostUnregistered signals). Without a watcher the indicator
// falls back to a legacy X tray icon, which shows only while a system tray
// manager owns the screen's selection: `legacy_tray` asks that, and is asked
// again every few seconds while no watcher is there.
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

  static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self);
  static void on_property(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean on_poll(gpointer self);
  void read_property();
  void decide();
  void stop_polling();

  std::function<bool()> legacy_tray_;
  std::function<void(bool)> on_change_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  guint watch_ = 0;
  guint subscription_ = 0;
  guint poll_ = 0;
  bool watcher_ = false;
  bool host_ = false;
  bool shown_ = false;
};

}  // namespace corvex
