/*
 * Serves two numbers as NetworkManager's Connectivity and State on a private bus and announces
 * their changes. The constructor gives a ServingThread one function that connects and exports the
 * object and another that drops the connection. The bus callbacks read the numbers while set()
 * replaces them from the caller's thread; both are atomic, so no lock is taken.
 */
#include "tests/support/standin_networkmanager.h"

#include <stdexcept>
#include <string>

#include "tests/support/dbus_call.h"

namespace corvex::test {
namespace {

// The "u" types here must match the uint32 values that the callbacks and set() build.
constexpr char kXml[] = R"(
<node>
  <interface name="org.freedesktop.NetworkManager">
    <method name="CheckConnectivity"><arg name="connectivity" type="u" direction="out"/></method>
    <property name="Connectivity" type="u" access="read"/>
    <property name="State" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

StandInNetworkManager::StandInNetworkManager(const PrivateSystemBus& bus,
                                             std::uint32_t connectivity, std::uint32_t state)
    : connectivity_(connectivity),
      state_(state),
      thread_(std::make_unique<ServingThread>(
          "stand-in NetworkManager",
          [this, &bus] {
            connection_ = bus.connect();
            // The empty third slot is the property setter: both properties are read-only.
            static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
            serve_object(connection_.get(), "org.freedesktop.NetworkManager",
                         "/org/freedesktop/NetworkManager", kXml, vtable, this);
          },
          [this] { connection_.reset(); })) {}

StandInNetworkManager::~StandInNetworkManager() = default;

void StandInNetworkManager::set(std::uint32_t connectivity, std::uint32_t state) {
  // Stored before the signal goes out, so a client that reads back on hearing it gets the new
  // values. The two stores are separate: a read between them can pair the new Connectivity with
  // the old State.
  connectivity_.store(connectivity);
  state_.store(state);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Connectivity", g_variant_new_uint32(connectivity));
  g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_uint32(state));
  GError* error = nullptr;
  // The null destination broadcasts the signal. Building the tuple consumes the builder, and the
  // null for "as" means no invalidated properties. Emitting only queues the message, hence the
  // flush before returning.
  if (!g_dbus_connection_emit_signal(
          connection_.get(), nullptr, "/org/freedesktop/NetworkManager",
          "org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed, nullptr),
          &error)) {
    // Copied first, because clearing the error frees its message.
    const std::string text = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("PropertiesChanged: " + text);
  }
  (void)g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
}

GVariant* StandInNetworkManager::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                                 const gchar*, const gchar* property,
                                                 GError** error, gpointer data) {
  const auto* self = static_cast<const StandInNetworkManager*>(data);
  if (g_strcmp0(property, "Connectivity") == 0)
    return g_variant_new_uint32(self->connectivity_.load());
  if (g_strcmp0(property, "State") == 0) return g_variant_new_uint32(self->state_.load());
  // GDBus expects the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// CheckConnectivity probes nothing and repeats the stored number: after set(2, 60) it answers 2.
// Each path replies exactly once, since a reply uses up the invocation.
void StandInNetworkManager::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant*,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  const auto* self = static_cast<const StandInNetworkManager*>(data);
  if (g_strcmp0(method, "CheckConnectivity") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u)", self->connectivity_.load()));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

}  // namespace corvex::test
