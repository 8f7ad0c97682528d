#include "helper/resolved.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/glib_handles.h"

namespace corvex::helper {
namespace {

constexpr const char* kName = protocol::kResolvedBusName;
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";
// resolved answers at once; a bus that does not must not hold up the relay
// of the tunnel's output, on whose thread the calls are made.
constexpr int kCallTimeoutMs = 5000;

std::string error_text(GError* raw) {
  const GErrorPtr error(raw);
  if (!error) return "unknown error";
  // The remote error's name is only noise in a log line; its message says it.
  g_dbus_error_strip_remote_error(error.get());
  return error->message;
}

bool name_has_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, &error));
  if (!reply) {
    (void)error_text(error);  // a bus that cannot say has no resolved for the helper
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

void close_bus(GDBusConnection* bus) {
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);  // closed already: nothing to do
  g_object_unref(bus);
}

std::optional<ResolvedClient> ResolvedClient::connect_if_serving() {
  if (!protocol::lookups_go_through_resolved()) return std::nullopt;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    (void)error_text(error);
    return std::nullopt;
  }
  // A connection of its own rather than GIO's shared one: it goes away with
  // the tunnel, and nothing else in the process can close it under us.
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!raw) {
    (void)error_text(error);  // no bus: no resolved to hand the DNS to
    return std::nullopt;
  }
  ResolvedClient client(raw);
  if (!name_has_owner(raw)) return std::nullopt;
  return client;
}

Status ResolvedClient::call(const char* method, GVariant* args) {
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), kName, kPath, kManager, method,
                                                      args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      kCallTimeoutMs, nullptr, &error));
  if (!reply) return Error{error_text(error)};
  return ok_status();
}

Status ResolvedClient::set_link_dns(int ifindex, const std::vector<std::string>& servers) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iay)"));
  for (const auto& server : servers) {
    unsigned char bytes[sizeof(in6_addr)];
    int family = AF_INET;
    std::size_t size = sizeof(in_addr);
    if (::inet_pton(AF_INET, server.c_str(), bytes) != 1) {
      family = AF_INET6;
      size = sizeof(in6_addr);
      if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1) continue;  // the caller checked them
    }
    g_variant_builder_add(
        &list, "(i@ay)", family,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, sizeof(unsigned char)));
  }
  return call("SetLinkDNS", g_variant_new("(ia(iay))", ifindex, &list));
}

Status ResolvedClient::set_link_domains(int ifindex, const std::vector<std::string>& domains) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sb)"));
  // routing_only false: a search domain, which resolved also routes by.
  for (const auto& domain : domains) g_variant_builder_add(&list, "(sb)", domain.c_str(), FALSE);
  return call("SetLinkDomains", g_variant_new("(ia(sb))", ifindex, &list));
}

Status ResolvedClient::set_link_default_route(int ifindex, bool enable) {
  return call("SetLinkDefaultRoute", g_variant_new("(ib)", ifindex, enable ? TRUE : FALSE));
}

Status ResolvedClient::revert_link(int ifindex) {
  return call("RevertLink", g_variant_new("(i)", ifindex));
}

}  // namespace corvex::helper
