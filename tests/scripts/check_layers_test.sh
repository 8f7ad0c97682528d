#!/usr/bin/env bash
# The layer check on a small tree: it names every include that goes up or
# sideways, lets the ones that go down pass, and fails.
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

set +e
output=$(bash "$checker" "$tree" 2>&1)
status=$?
set -e
echo "$output"
[ "$status" -ne 0 ] || { echo "FAIL: the check passed a tree with upward includes"; exit 1; }
for expected in \
  "client/shell/tray_state.h: includes client/tunnel/system_events.h" \
  "client/signin/oauth.h: includes client/update/version.h" \
  "helper/log.cc: includes client/common/log.h" \
  "client/common/http.cc: includes client/gtk/tray_menu_gtk.h" \
  "config/reader.cc: includes helper/log.h" \
  "protocol/tunnel_conf.cc: includes config/organisation_config.h" \
  "base/spawn.cc: includes protocol/messages.h"; do
  grep -qF "$expected" <<<"$output" || { echo "FAIL: not named: $expected"; exit 1; }
done
named=$(grep -c ": includes " <<<"$output")
[ "$named" -eq 7 ] || { echo "FAIL: $named includes named, 7 go against the layers"; exit 1; }
echo "PASS"
