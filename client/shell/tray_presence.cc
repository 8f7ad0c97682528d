/*
 * Reduces the watcher's presence, its host property and the legacy tray query to one boolean, and
 * reports that boolean only when it changes. Bus news updates the flags; where a host may exist,
 * an asynchronous property read follows, and decide() then compares the result with the last
 * answer. GIO's callbacks carry a raw pointer to the object, so the destructor has to undo the
 * subscription, the watch and the pending read.
 */
#include "client/shell/tray_presence.h"

#include <exception>
#include <utility>

#include "client/common/guarded.h"

namespace corvex {
namespace {

constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

}  // namespace

TrayPresence::TrayPresence(std::function<bool()> legacy_tray, std::function<void(bool)> on_change)
    : legacy_tray_(std::move(legacy_tray)),
      on_change_(std::move(on_change)),
      cancellable_(g_cancellable_new()) {}

TrayPresence::~TrayPresence() {
  // A read in flight still completes later, with the cancelled error that on_property checks
  // before it uses its pointer.
  g_cancellable_cancel(cancellable_.get());
  if (subscription_ != 0 && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
}

void TrayPresence::start() {
  GError* raw = nullptr;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus_) {
    // Without a bus no watcher can appear, so the question is settled: the legacy query decides
    // now and at each later legacy_tray_changed().
    watcher_known_ = true;
    decide();
    return;
  }
  // Every host signal of whoever owns the watcher's name; the sender is
  // matched by the bus, the owner may change.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, this, nullptr);
  // GIO calls one of the two handlers for the present state too, not just for later changes, which
  // is what first sets watcher_known_.
  watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_appeared, on_vanished, this, nullptr);
}

void TrayPresence::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayPresence*>(data);
  self->watcher_known_ = true;
  self->watcher_ = true;
  // No decide() here: the earlier answer stands until the property's reply arrives.
  self->read_property();
}

void TrayPresence::on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayPresence*>(data);
  self->watcher_known_ = true;
  self->watcher_ = false;
  self->host_ = false;
  self->decide();
}

void TrayPresence::on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* signal, GVariant*, gpointer data) {
  auto* self = static_cast<TrayPresence*>(data);
  const std::string_view name = signal ? signal : "";
  if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
  // KDE's watcher says a host left; whether another remains, its property
  // tells.
  if (name == "StatusNotifierHostUnregistered") {
    // With two hosts, one leaving reports false at once, then true when the reply finds the other.
    self->host_ = false;
    self->decide();
  }
  self->read_property();
}

void TrayPresence::read_property() {
  if (!bus_) return;
  // Asking must not launch a watcher, hence no auto-start; after 5000 ms the call fails and counts
  // as no host.
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                         cancellable_.get(), on_property, this);
}

void TrayPresence::on_property(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  // Cancelled: the presence is gone, and `data` with it.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<TrayPresence*>(data);
  bool registered = false;
  if (reply) {
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    const GVariantPtr value(raw_value);
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      registered = g_variant_get_boolean(value.get());
    }
  }
  // A watcher that cannot say counts as one without a host.
  if (self->watcher_) self->host_ = registered;
  self->decide();
}

void TrayPresence::decide() {
  bool shown = false;
  if (watcher_) {
    shown = host_;
  } else if (legacy_tray_) {
    guarded("托盘检测失败", [&] { shown = legacy_tray_(); });
  }
  // shown_ starts false, so a first answer of false is not reported.
  if (shown == shown_) return;
  // Stored before the observer runs, so that shown() already gives it the new answer.
  shown_ = shown;
  // Runs from GLib's callbacks: nothing may leave it.
  guarded("托盘变化处理失败", [&] {
    if (on_change_) on_change_(shown);
  });
}

}  // namespace corvex
