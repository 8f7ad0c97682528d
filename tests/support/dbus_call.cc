/*
 * Wraps GDBus so that a failed call becomes an exception and replies free themselves. The blocking
 * call() is the base: owner_pid() and serve_object() use it to talk to the bus daemon itself. A
 * fixture usually opens a private connection first and then serves its object on that.
 */
#include "tests/support/dbus_call.h"

#include <memory>
#include <stdexcept>

namespace corvex::test {

std::string take_error(GError* error) {
  GErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

VariantPtr call(GDBusConnection* bus, const std::string& name, const std::string& path,
                const char* interface, const char* method, GVariant* args, const char* reply_type) {
  // GDBus takes over args when they are floating, as g_variant_new returns them, so callers do not
  // free them. A reply of another type than reply_type counts as an error, as does no answer
  // within 10000 ms.
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method,
                                               args,
                                               reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
  if (!reply) throw std::runtime_error(std::string(method) + ": " + take_error(error));
  return reply;
}

pid_t owner_pid(GDBusConnection* bus, const std::string& name) {
  try {
    const VariantPtr reply =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
  } catch (const std::exception&) {
    // A failed call of another kind, such as a timeout, also gives -1, so callers can poll this
    // without handling exceptions.
    return -1;  // the name has no owner (any more)
  }
}

void serve_object(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                  const GDBusInterfaceVTable& vtable, gpointer user_data) {
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
  };
  GError* error = nullptr;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info(g_dbus_node_info_new_for_xml(xml, &error));
  if (!info) throw std::runtime_error(take_error(error));
  // The object is registered before the name is requested, so a client that reacts to the name
  // appearing already finds the object there.
  if (!g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, user_data,
                                         nullptr, &error)) {
    throw std::runtime_error(take_error(error));
  }
  const VariantPtr owned =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), "(u)");
  guint32 result = 0;
  g_variant_get(owned.get(), "(u)", &result);
  // 1 means this connection is now the primary owner. As queueing is declined, a name held by
  // another connection gives 3 instead, which throws.
  if (result != 1) throw std::runtime_error(std::string(name) + " is taken");
}

GObjectPtr<GDBusConnection> private_session_connection() {
  GError* error = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) throw std::runtime_error(take_error(error));
  // The message-bus flag makes GDBus send the initial Hello, which gives the connection its unique
  // name; the bus accepts no other calls before that.
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) throw std::runtime_error(take_error(error));
  return bus;
}

}  // namespace corvex::test
