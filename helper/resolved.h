// systemd-resolved as the helper uses it: whether it serves the machine's
// DNS, and its per-link calls, over a private connection to the system bus
// (GIO's GDBus; DBUS_SYSTEM_BUS_ADDRESS names another bus, as GIO honours
// it). resolved accepts these calls from a caller with CAP_NET_ADMIN, which
// the helper's unit keeps.
//
// The connection is opened only when a tunnel starts and closed with it, so
// that an idle helper holds nothing on the bus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_handle.h"
#include "base/result.h"
#include "protocol/resolved_files.h"

namespace corvex::helper {

// The rule on the machine's files is shared with the client, which shows
// which way the tunnel's DNS went.
using protocol::kNsswitchPath;
using protocol::kResolvConfPath;
using protocol::kResolvedStub;
using protocol::lookups_go_through_resolved;
using protocol::nsswitch_hosts_use_resolve;
using protocol::resolv_conf_names_only_stub;

// Lets go of a private bus connection: closes it (so that the bus sees the
// helper leave at once, not when GIO's worker lets go) and drops the
// reference.
void close_bus(GDBusConnection* bus);

class ResolvedClient {
 public:
  // A client when the machine's lookups go through resolved and
  // org.freedesktop.resolve1 has an owner on the system bus; nothing
  // otherwise (also when the bus cannot be reached). The files are read
  // first, so a machine without resolved never connects to the bus.
  static std::optional<ResolvedClient> connect_if_serving();

  // The calls of org.freedesktop.resolve1.Manager for the link with index
  // `ifindex`; each returns the bus's error text on failure. `servers` are
  // address literals (is_name_server_literal); the domains are set as
  // search domains, which resolved also routes to the link.
  Status set_link_dns(int ifindex, const std::vector<std::string>& servers);
  Status set_link_domains(int ifindex, const std::vector<std::string>& domains);
  Status set_link_default_route(int ifindex, bool enable);
  Status revert_link(int ifindex);

 private:
  explicit ResolvedClient(GDBusConnection* bus) : bus_(bus) {}
  Status call(const char* method, GVariant* args);

  CHandle<GDBusConnection, close_bus> bus_;
};

}  // namespace corvex::helper
