// Which way the helper set the DNS of the tunnel that just came up, by the
// helper's own rule: systemd-resolved when the machine's lookups go through
// it (its files) and it runs (its name on the system bus). Asked once per
// tunnel, when it comes up, so that an idle tray holds nothing on the bus.
#pragma once

#include <gio/gio.h>

#include "client/shell/tray_view.h"

namespace corvex {

// Blocks for the bus's answer (bounded); call it off the UI thread. A bus
// that cannot be reached or does not answer counts as no resolved, as it
// does for the helper.
DnsVia helper_dns_via();
// The rule itself: `lookups_reach_resolved` is what the machine's files say
// (protocol::lookups_go_through_resolved), `bus` the system bus (null when
// it cannot be reached), asked only when the files say yes.
DnsVia helper_dns_via(bool lookups_reach_resolved, GDBusConnection* bus);

}  // namespace corvex
