// A service on the session bus that takes every call and answers none: it
// owns `name`, so nobody starts the real service, and a caller waits on it
// as on a service that hangs (the desktop portal of a session with no
// desktop behind it) for as long as the fixture lives. Its end releases
// the name and fails the calls it still holds.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/shell/gobject_ptr.h"

namespace corvex::test {

class HeldBusName {
 public:
  explicit HeldBusName(std::string name);  // throws when the name cannot be owned
  ~HeldBusName();
  HeldBusName(const HeldBusName&) = delete;
  HeldBusName& operator=(const HeldBusName&) = delete;

  // The calls that reached the name so far, each as "sender interface.member".
  std::vector<std::string> calls() const;

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data);

  std::string name_;
  GObjectPtr<GDBusConnection> bus_;
  guint filter_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_: the filter runs on GDBus's thread
};

}  // namespace corvex::test
