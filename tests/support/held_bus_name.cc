#include "tests/support/held_bus_name.h"

#include <stdexcept>
#include <utility>

#include "tests/support/dbus_call.h"

namespace corvex::test {

HeldBusName::HeldBusName(std::string name) : name_(std::move(name)) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) throw std::runtime_error("no session bus: " + take_error(error));
  bus_.reset(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus_) throw std::runtime_error("cannot connect to the session bus: " + take_error(error));
  // Before the name is owned, so that no call gets past the filter.
  filter_ = g_dbus_connection_add_filter(bus_.get(), on_message, this, nullptr);
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  const VariantPtr reply =
      call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue), "(u)");
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  if (result != kPrimaryOwner) {
    g_dbus_connection_remove_filter(bus_.get(), filter_);
    throw std::runtime_error(name_ + " is owned already");
  }
}

HeldBusName::~HeldBusName() {
  g_dbus_connection_remove_filter(bus_.get(), filter_);
  (void)g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);  // fails the held calls
}

std::vector<std::string> HeldBusName::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

GDBusMessage* HeldBusName::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                      gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  auto* self = static_cast<HeldBusName*>(data);
  const gchar* sender = g_dbus_message_get_sender(message);
  const gchar* interface = g_dbus_message_get_interface(message);
  const gchar* member = g_dbus_message_get_member(message);
  {
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(std::string(sender ? sender : "?") + " " + (interface ? interface : "") +
                           "." + (member ? member : ""));
  }
  g_object_unref(message);  // dropped: the caller waits for an answer that never comes
  return nullptr;
}

}  // namespace corvex::test
