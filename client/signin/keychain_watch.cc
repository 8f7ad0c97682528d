#include "client/signin/keychain_watch.h"

#include <gio/gio.h>

#include <exception>
#include <string>
#include <utility>

#include "client/common/guarded.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {

// Touched only on the UI thread, where the subscriptions deliver.
struct KeychainWatch::State {
  std::function<void()> on_change;
  GObjectPtr<GDBusConnection> bus;
  guint from_service = 0;
  guint owner = 0;
};

namespace {

constexpr char kSecrets[] = "org.freedesktop.secrets";

using StateBox = std::shared_ptr<KeychainWatch::State>;

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) {
  guarded("钥匙串变化处理失败", [data] {
    const StateBox& state = *static_cast<StateBox*>(data);
    if (state->on_change) state->on_change();
  });
}

void free_box(gpointer data) { delete static_cast<StateBox*>(data); }

}  // namespace

std::unique_ptr<KeychainWatch> KeychainWatch::start(std::function<void()> on_change) {
  auto state = std::make_shared<State>();
  state->on_change = std::move(on_change);
  // The process's shared session connection, which the keychain client
  // uses too.
  state->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (state->bus) {
    // Every signal of the service: a lock or an unlock comes as the
    // collection's PropertiesChanged ("Locked") and the service's
    // CollectionChanged; which one a given service sends varies.
    state->from_service = g_dbus_connection_signal_subscribe(
        state->bus.get(), kSecrets, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, new StateBox(state), free_box);
    // A service started after us (a store that starts with the screen's
    // unlock) announces itself only by taking its name.
    state->owner = g_dbus_connection_signal_subscribe(
        state->bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kSecrets, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new StateBox(state),
        free_box);
  }
  return std::unique_ptr<KeychainWatch>(new KeychainWatch(std::move(state)));
}

KeychainWatch::~KeychainWatch() {
  if (!state_->bus) return;
  if (state_->from_service != 0)
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->from_service);
  if (state_->owner != 0) g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->owner);
}

}  // namespace corvex
