#include "client/tunnel/resolved_check.h"

#include <gio/gio.h>

#include <memory>

#include "client/shell/gobject_ptr.h"
#include "protocol/resolved_files.h"

namespace corvex {
namespace {

// The bus answers at once; one that does not must not hold up the tunnel's
// lines for long, on whose thread this is asked.
constexpr int kCallTimeoutMs = 3000;

bool name_has_owner(GDBusConnection* bus) {
  GError* raw = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", protocol::kResolvedBusName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  const GErrorPtr error(raw);  // a bus that cannot say has no resolved, for the helper as here
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace

DnsVia helper_dns_via(bool lookups_reach_resolved, GDBusConnection* bus) {
  if (!lookups_reach_resolved || !bus) return DnsVia::kTunnelProgram;
  return name_has_owner(bus) ? DnsVia::kResolved : DnsVia::kTunnelProgram;
}

DnsVia helper_dns_via() {
  // The files first, as the helper reads them: a machine whose lookups
  // bypass resolved is not asked about the bus at all.
  if (!protocol::lookups_go_through_resolved()) return DnsVia::kTunnelProgram;
  // GIO's shared connection, which the tray's network watch holds already;
  // like that watch, the tray outlives the bus going away.
  const GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)};
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return helper_dns_via(true, bus.get());
}

}  // namespace corvex
