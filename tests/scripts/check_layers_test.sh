#!/usr/bin/env bash
# The layer check on a small tree: it names every include that goes up or
# sideways, and every store of objects by their type, lets the includes that
# go down pass, and fails.
set -euo pipefail
checker=$1
source "$(dirname "$0")/tree_fixture.sh"
unit base/io.h
unit client/common/log.h base/io.h
unit config/organisation_config.cc base/io.h
unit helper/gateway_policy.h config/organisation_config.h
unit client/common/endpoints.cc config/organisation_config.h
unit client/shell/tray.h client/common/log.h
unit client/update/updater.h client/shell/tray.h
unit client/tunnel/conn.h client/shell/tray.h client/common/log.h
unit client/app/app.cc client/tunnel/conn.h client/update/updater.h
unit client/gtk/desktop_gtk.cc client/app/app.h client/shell/tray.h
# Against the layers:
unit client/shell/tray_state.h client/tunnel/system_events.h
unit client/signin/oauth.h client/update/version.h
unit helper/log.cc client/common/log.h
unit client/common/http.cc client/gtk/tray_menu_gtk.h
unit config/reader.cc helper/log.h
unit protocol/tunnel_conf.cc config/organisation_config.h
unit base/spawn.cc protocol/messages.h
# A store that hands out objects of any layer by their type:
unit client/shell/records.h base/io.h
echo 'std::map<std::type_index, std::shared_ptr<void>> records;' >>"$tree/client/shell/records.h"

expect_named "$checker" "upward includes" \
  "client/shell/tray_state.h: includes client/tunnel/system_events.h: the shell layer may not use the tunnel layer" \
  "client/signin/oauth.h: includes client/update/version.h: the signin layer may not use the update layer" \
  "helper/log.cc: includes client/common/log.h: the helper layer may not use the common layer" \
  "client/common/http.cc: includes client/gtk/tray_menu_gtk.h: the common layer may not use the program layer" \
  "config/reader.cc: includes helper/log.h: the config layer may not use the helper layer" \
  "protocol/tunnel_conf.cc: includes config/organisation_config.h: the protocol layer may not use the config layer" \
  "base/spawn.cc: includes protocol/messages.h: the base layer may not use the protocol layer" \
  "client/shell/records.h: keeps objects by their type (std::shared_ptr<void>): a dependency that no include shows" \
  "client/shell/records.h: keeps objects by their type (std::type_index): a dependency that no include shows"
named=$(grep -c ": includes " <<<"$output")
[ "$named" -eq 7 ] || { echo "FAIL: $named includes named, 7 go against the layers"; exit 1; }
stores=$(grep -c ": keeps objects by their type " <<<"$output")
[ "$stores" -eq 2 ] || { echo "FAIL: $stores stores named, the tree keeps 2"; exit 1; }
echo "PASS"
