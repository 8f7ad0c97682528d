#include "client/tunnel/sleep_watch.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <exception>
#include <string>
#include <utility>

#include "client/common/log.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {

// Touched only on the UI thread: every callback below runs there.
struct SleepWatch::State {
  Handlers handlers;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GDBusConnection> bus;
  guint subscription = 0;
  UniqueFd lock;  // the delay lock held while awake
};

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

using StateBox = std::shared_ptr<SleepWatch::State>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Runs `body` and stops whatever it throws: these run as C callbacks.
template <class Body>
void guarded(Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_error(std::string("休眠处理失败: ") + e.what());
  } catch (...) {
    log_error("休眠处理失败");
  }
}

void on_inhibited(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<StateBox> box(static_cast<StateBox*>(data));
  GUnixFDList* raw_fds = nullptr;
  GError* raw_error = nullptr;
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &raw_fds, result,
                                                                    &raw_error));
  const GErrorPtr error(raw_error);  // no logind: no lock, silently
  const GObjectPtr<GUnixFDList> fds(raw_fds);
  if (!reply || !fds) return;
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = g_unix_fd_list_get(fds.get(), index, nullptr);
  if (fd >= 0) (*box)->lock.reset(fd);
}

void take_lock(const StateBox& state) {
  if (!state->bus || state->lock) return;
  g_dbus_connection_call_with_unix_fd_list(
      state->bus.get(), kLogin, kManagerPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Corvex", SleepWatch::kWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, state->cancellable.get(), on_inhibited, new StateBox(state));
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  guarded([&] {
    const StateBox& state = *static_cast<StateBox*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (going_to_sleep) {
      SleepLock lock(std::move(state->lock));
      if (state->handlers.before_sleep) state->handlers.before_sleep(std::move(lock));
    } else {
      take_lock(state);
      if (state->handlers.after_resume) state->handlers.after_resume();
    }
  });
}

void free_box(gpointer data) { delete static_cast<StateBox*>(data); }

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<StateBox> box(static_cast<StateBox*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, &raw_error));
  const GErrorPtr error(raw_error);  // no system bus: nothing to watch, silently
  if (!bus) return;
  const StateBox& state = *box;
  if (g_cancellable_is_cancelled(state->cancellable.get())) return;
  state->bus = std::move(bus);
  state->subscription = g_dbus_connection_signal_subscribe(
      state->bus.get(), kLogin, kManager, "PrepareForSleep", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_prepare_for_sleep, new StateBox(state), free_box);
  take_lock(state);
}

}  // namespace

std::unique_ptr<SleepWatch> SleepWatch::start(Handlers handlers) {
  auto state = std::make_shared<State>();
  state->handlers = std::move(handlers);
  // A connection of its own rather than GIO's shared one, which would end
  // the process should the system bus ever go away.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (address) {
    g_dbus_connection_new_for_address(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state->cancellable.get(), on_connected, new StateBox(state));
  }
  return std::unique_ptr<SleepWatch>(new SleepWatch(std::move(state)));
}

SleepWatch::~SleepWatch() {
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->bus) {
    if (state_->subscription != 0) g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->subscription);
    g_dbus_connection_close(state_->bus.get(), nullptr, nullptr, nullptr);
  }
  state_->lock.reset();
}

}  // namespace corvex
