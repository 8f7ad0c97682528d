// A stand-in desktop notification server on the test's session bus,
// following the freedesktop Desktop Notifications contract: it owns
// org.freedesktop.Notifications at /org/freedesktop/Notifications and
// answers Notify (returning a new id), GetCapabilities,
// GetServerInformation and CloseNotification, recording every Notify.
// Served by a thread and a connection of its own, so the test may block.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/shell/gobject_ptr.h"
#include "tests/support/serving_thread.h"

namespace corvex::test {

struct ReceivedNotification {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::string desktop_entry;  // the hint, when given

  bool operator==(const ReceivedNotification&) const = default;
};

// The id a notice was given and the one it asked to replace (0: none).
struct NotificationIds {
  std::uint32_t id = 0;
  std::uint32_t replaces = 0;
  bool operator==(const NotificationIds&) const = default;
};

class NotificationServer {
 public:
  NotificationServer();  // throws when the name cannot be owned
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<ReceivedNotification> received();
  // The ids of each notice received, in the same order.
  std::vector<NotificationIds> ids();
  // Waits until `count` notifications have arrived; false after `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  void serve();

  GObjectPtr<GDBusConnection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedNotification> received_;
  std::vector<NotificationIds> ids_;       // one per received_, guarded by mutex_
  std::uint32_t last_id_ = 0;              // guarded by mutex_
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

}  // namespace corvex::test
