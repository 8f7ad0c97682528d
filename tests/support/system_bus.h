// A system bus of the test's own: a dbus-daemon that can start no service,
// listening in a private folder, with DBUS_SYSTEM_BUS_ADDRESS pointing at it
// while the fixture lives (set it up before the code under test first asks
// for the system bus). Stand-ins for system services (logind) own their
// names on it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "client/shell/gobject_ptr.h"
#include "tests/support/http_process.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

class PrivateSystemBus {
 public:
  PrivateSystemBus();  // throws when the daemon does not come up
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  const std::string& address() const { return address_; }

  // A new connection of its own, dispatched on the calling thread's
  // thread-default main context.
  GObjectPtr<GDBusConnection> connect() const;

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

}  // namespace corvex::test
