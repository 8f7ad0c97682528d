// The system's network state as GIO's GNetworkMonitor reports it: whether a
// usable network exists (a default route, or NetworkManager's word when it
// runs), how far it reaches (GIO's connectivity: with NetworkManager its own
// check, which tells a captive portal), and every change of either.
//
// Event-driven: GIO reads the kernel's routing messages (netlink) or
// NetworkManager's signals on the UI thread's main loop; there is no thread
// and no timer here. Create the watch on the UI thread; listeners are
// called there, after every change the system reports, with the state after
// it. `usable` and `listen` may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "client/shell/gobject_ptr.h"

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace corvex {

class NetworkWatch {
 public:
  using Listener = std::function<void(bool usable)>;
  struct State;  // what the signal handler shares with the watch

  // Removes its listener when dropped. A call already under way on the UI
  // thread may still finish afterwards, so a listener keeps what it uses
  // alive by itself.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // On the UI thread. The monitor is GIO's process-wide one.
  static std::shared_ptr<NetworkWatch> start();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  bool usable() const;
  // GIO's last word on how far the network reaches. GIO announces its
  // changes only through notify::connectivity, which the watch follows
  // (listeners are called for those as for network-changed).
  enum class Connectivity { kLocal = 1, kLimited = 2, kPortal = 3, kFull = 4 };
  Connectivity connectivity() const;
  Subscription listen(Listener listener);

 private:
  NetworkWatch() = default;
  std::shared_ptr<State> state_;
  GObjectPtr<GNetworkMonitor> monitor_;
  unsigned long handler_ = 0;
  unsigned long connectivity_handler_ = 0;
};

}  // namespace corvex
