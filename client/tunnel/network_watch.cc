#include "client/tunnel/network_watch.h"

#include <gio/gio.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/common/guarded.h"

namespace corvex {

struct NetworkWatch::State {
  std::atomic<bool> usable{false};
  std::atomic<int> connectivity{G_NETWORK_CONNECTIVITY_FULL};
  std::mutex mutex;  // guards the two below
  std::map<std::uint64_t, std::shared_ptr<const Listener>> listeners;
  std::uint64_t next_id = 1;

  void changed(bool now_usable) {
    usable.store(now_usable);
    std::vector<std::shared_ptr<const Listener>> called;
    {
      const std::lock_guard lock(mutex);
      for (const auto& [id, listener] : listeners) called.push_back(listener);
    }
    // Outside the lock: a listener may subscribe or unsubscribe.
    for (const auto& listener : called) {
      guarded("网络变化处理失败", [&] { (*listener)(now_usable); });
    }
  }
};

namespace {

using StateBox = std::shared_ptr<NetworkWatch::State>;

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  (*static_cast<StateBox*>(data))->changed(available != FALSE);
}

void on_connectivity_changed(GNetworkMonitor* monitor, GParamSpec*, gpointer data) {
  const auto& state = *static_cast<StateBox*>(data);
  state->connectivity.store(g_network_monitor_get_connectivity(monitor));
  state->changed(g_network_monitor_get_network_available(monitor) != FALSE);
}

void free_state_box(gpointer data, GClosure*) { delete static_cast<StateBox*>(data); }

}  // namespace

NetworkWatch::Subscription& NetworkWatch::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, {});
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void NetworkWatch::Subscription::reset() {
  if (const auto state = state_.lock()) {
    const std::lock_guard lock(state->mutex);
    state->listeners.erase(id_);
  }
  state_.reset();
}

std::shared_ptr<NetworkWatch> NetworkWatch::start() {
  std::shared_ptr<NetworkWatch> watch(new NetworkWatch());
  watch->state_ = std::make_shared<State>();
  watch->monitor_ = ref_object(g_network_monitor_get_default());
  // When NetworkManager runs, GIO asks it over GIO's shared system bus
  // connection, which by default ends the process should the system bus go
  // away (its daemon restarting); the tray outlives that. Without a system
  // bus this fails at once and changes nothing.
  if (const GObjectPtr<GDBusConnection> system{
          g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)}) {
    g_dbus_connection_set_exit_on_close(system.get(), FALSE);
  }
  watch->state_->usable.store(g_network_monitor_get_network_available(watch->monitor_.get()) !=
                              FALSE);
  watch->state_->connectivity.store(g_network_monitor_get_connectivity(watch->monitor_.get()));
  // The handler holds the state by its own reference, released when the
  // handler is disconnected (after any emission under way has finished).
  watch->handler_ = g_signal_connect_data(
      watch->monitor_.get(), "network-changed", G_CALLBACK(on_network_changed),
      new StateBox(watch->state_), free_state_box, GConnectFlags{});
  watch->connectivity_handler_ = g_signal_connect_data(
      watch->monitor_.get(), "notify::connectivity", G_CALLBACK(on_connectivity_changed),
      new StateBox(watch->state_), free_state_box, GConnectFlags{});
  return watch;
}

NetworkWatch::~NetworkWatch() {
  if (monitor_ && handler_ != 0) g_signal_handler_disconnect(monitor_.get(), handler_);
  if (monitor_ && connectivity_handler_ != 0)
    g_signal_handler_disconnect(monitor_.get(), connectivity_handler_);
}

bool NetworkWatch::usable() const { return state_->usable.load(); }

NetworkWatch::Connectivity NetworkWatch::connectivity() const {
  // GIO's values, 1 to 4, in the same order.
  return static_cast<Connectivity>(state_->connectivity.load());
}

NetworkWatch::Subscription NetworkWatch::listen(Listener listener) {
  const std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  state_->listeners.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return Subscription(state_, id);
}

}  // namespace corvex
