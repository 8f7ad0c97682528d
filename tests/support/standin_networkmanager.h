// A stand-in for NetworkManager on a private system bus (system_bus.h),
// following its published D-Bus contract for what GIO's network monitor
// reads: org.freedesktop.NetworkManager at /org/freedesktop/NetworkManager,
// interface org.freedesktop.NetworkManager with the properties
// `Connectivity` (u: 1 none, 2 portal, 4 full) and `State` (u: 20
// disconnected, 60 connected site, 70 connected global), whose changes it
// announces with org.freedesktop.DBus.Properties.PropertiesChanged. It says what the test tells it,
// whatever the kernel's routes are: a NetworkManager that does not run the interface that carries
// the traffic (ifupdown, systemd-networkd, WireGuard). Served by a thread and a connection of its
// own, so the test may block.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/shell/gobject_ptr.h"
#include "tests/support/serving_thread.h"
#include "tests/support/system_bus.h"

namespace corvex::test {

class StandInNetworkManager {
 public:
  static constexpr std::uint32_t kConnectivityNone = 1;
  static constexpr std::uint32_t kConnectivityPortal = 2;
  static constexpr std::uint32_t kConnectivityFull = 4;
  static constexpr std::uint32_t kStateDisconnected = 20;
  static constexpr std::uint32_t kStateConnectedSite = 60;
  static constexpr std::uint32_t kStateConnectedGlobal = 70;

  // Throws when the name cannot be owned.
  StandInNetworkManager(const PrivateSystemBus& bus, std::uint32_t connectivity,
                        std::uint32_t state);
  ~StandInNetworkManager();
  StandInNetworkManager(const StandInNetworkManager&) = delete;
  StandInNetworkManager& operator=(const StandInNetworkManager&) = delete;

  // Both properties change at once, in one PropertiesChanged signal.
  void set(std::uint32_t connectivity, std::uint32_t state);

 private:
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer);

  std::atomic<std::uint32_t> connectivity_;
  std::atomic<std::uint32_t> state_;
  GObjectPtr<GDBusConnection> connection_;
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

}  // namespace corvex::test
