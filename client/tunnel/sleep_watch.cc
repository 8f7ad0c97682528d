#include "client/tunnel/sleep_watch.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "client/common/guarded.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {

// Touched only on the UI thread: every callback below runs there.
struct SleepWatch::State {
  Handlers handlers;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GDBusConnection> bus;
  guint subscription = 0;
  UniqueFd lock;                // the delay lock held while awake
  bool asleep = false;          // between PrepareForSleep(true) and (false)
  bool lock_pending = false;    // an Inhibit call is under way
  bool resume_pending = false;  // resumed: after_resume waits for the new lock
  std::chrono::milliseconds hold_limit = SleepLock::kDefaultHoldLimit;  // logind's, once read
};

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

using StateBox = std::shared_ptr<SleepWatch::State>;

// What a callback below logs when it throws: they run as C callbacks, which
// nothing may leave.
constexpr std::string_view kFailure = "休眠处理失败";

// Resume is handed on only once the next sleep's lock is held (or cannot
// be had): a second sleep that comes quickly then still finds one.
void finish_resume(const StateBox& state) {
  if (!std::exchange(state->resume_pending, false)) return;
  if (state->handlers.after_resume) state->handlers.after_resume();
}

void on_inhibited(GObject* source, GAsyncResult* result, gpointer data) {
  guarded(kFailure, [&] {
    const std::unique_ptr<StateBox> box(static_cast<StateBox*>(data));
    const StateBox& state = *box;
    GUnixFDList* raw_fds = nullptr;
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
        G_DBUS_CONNECTION(source), &raw_fds, result, &raw_error));
    const GErrorPtr error(raw_error);  // no logind: no lock, silently
    const GObjectPtr<GUnixFDList> fds(raw_fds);
    state->lock_pending = false;
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply.get(), "(h)", &index);
      UniqueFd fd(g_unix_fd_list_get(fds.get(), index, nullptr));
      // A lock that comes while the machine is going to sleep holds
      // nothing back that anyone waits for: it goes at once.
      if (fd && !state->asleep && !state->lock) state->lock = std::move(fd);
    }
    finish_resume(state);
  });
}

void take_lock(const StateBox& state) {
  if (state->lock_pending) return;  // its answer hands the resume on
  if (!state->bus || state->lock) {
    finish_resume(state);
    return;
  }
  state->lock_pending = true;
  g_dbus_connection_call_with_unix_fd_list(
      state->bus.get(), kLogin, kManagerPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Corvex", SleepWatch::kWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, state->cancellable.get(), on_inhibited,
      new StateBox(state));
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  guarded(kFailure, [&] {
    const StateBox& state = *static_cast<StateBox*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (going_to_sleep) {
      state->asleep = true;
      state->resume_pending = false;  // a resume not yet handed on is overtaken
      SleepLock lock(std::move(state->lock), state->hold_limit);
      if (state->handlers.before_sleep) state->handlers.before_sleep(std::move(lock));
    } else {
      // The next lock before anything else: logind grants none while a
      // sleep is under way, and the tunnel starts again only once it is held.
      state->asleep = false;
      state->resume_pending = true;
      take_lock(state);
    }
  });
}

void free_box(gpointer data) { delete static_cast<StateBox*>(data); }

void on_delay_limit(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<StateBox> box(static_cast<StateBox*>(data));
  GError* raw_error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  const GErrorPtr error(raw_error);  // unreadable: the default stays
  if (!reply) return;
  GVariant* raw_value = nullptr;
  g_variant_get(reply.get(), "(v)", &raw_value);
  const GVariantPtr value(raw_value);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64)) return;
  const guint64 usec = g_variant_get_uint64(value.get());
  // No sensible limit: keep the default.
  if (usec == 0 || usec > guint64(24) * 3600 * 1000 * 1000) return;
  (*box)->hold_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

void read_delay_limit(const StateBox& state) {
  g_dbus_connection_call(state->bus.get(), kLogin, kManagerPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kManager, "InhibitDelayMaxUSec"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         state->cancellable.get(), on_delay_limit, new StateBox(state));
}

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
      state->bus.get(), kLogin, kManager, "PrepareForSleep", kManagerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, new StateBox(state), free_box);
  take_lock(state);
  read_delay_limit(state);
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
    if (state_->subscription != 0)
      g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->subscription);
    g_dbus_connection_close(state_->bus.get(), nullptr, nullptr, nullptr);
  }
  state_->lock.reset();
}

}  // namespace corvex
