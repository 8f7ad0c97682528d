/*
 * Starts a dbus-daemon on a socket in a temporary folder and points this process's environment at
 * it, putting the old value back on destruction. connect() uses the stored address, so it doesn't
 * depend on the variable.
 */
#include "tests/support/system_bus.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <stdexcept>

#include "tests/support/dbus_call.h"

namespace corvex::test {

namespace {
constexpr char kVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
}

PrivateSystemBus::PrivateSystemBus() {
  // The session bus's configuration without services serves: only the
  // address differs, and which bus it is called changes nothing for clients.
  daemon_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "dbus-daemon", "--nofork", "--print-address",
      "--config-file=" CORVEX_SOURCE_DIR "/tests/support/bus-without-services.conf",
      "--address=unix:path=" + (dir_ / "system_bus_socket").string()});
  address_ = "unix:" + daemon_->wait_for_line("unix:");
  // saved_ stays empty when the variable was unset, which tells the destructor to remove it again
  // instead of setting some value.
  if (const char* old = ::getenv(kVariable)) saved_ = old;
  if (::setenv(kVariable, address_.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

PrivateSystemBus::~PrivateSystemBus() {
  if (saved_) {
    ::setenv(kVariable, saved_->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
}

GObjectPtr<GDBusConnection> PrivateSystemBus::connect() const {
  GError* error = nullptr;
  // The message bus flag makes GDBus send the opening Hello call; a bus accepts no other call
  // before it.
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) throw std::runtime_error("system bus: " + take_error(error));
  return bus;
}

}  // namespace corvex::test
