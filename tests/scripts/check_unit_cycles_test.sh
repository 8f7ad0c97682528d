#!/usr/bin/env bash
# The unit cycle check on small trees: it names every circle of units with
# the includes that close it, counts a header with its _gtk sources
# as one unit, lets chains and diamonds pass, and passes a tree without a
# circle.
set -euo pipefail
checker=$1
source "$(dirname "$0")/tree_fixture.sh"
# No circle: own headers, a chain, a diamond, a header of another layer, and
# includes of files outside the tree.
unit base/io.h
unit base/io.cc base/io.h
unit client/common/log.h base/io.h
unit client/common/log.cc client/common/log.h update_defaults.h
unit client/shell/shell.h client/common/log.h
unit client/app/app.h client/shell/shell.h
unit client/app/app.cc client/app/app.h client/shell/shell.h
unit client/gtk/app_gtk.cc client/app/app.h client/shell/tray_view.h
unit client/shell/tray_view.h client/shell/shell.h
unit client/shell/tray_view.cc client/shell/tray_view.h client/common/log.h
unit client/update/version.h
unit client/update/version.cc client/update/version.h client/update/gone.h
# Two units through a header and a source.
unit client/update/check_program.h client/update/updater.h
unit client/update/updater.h client/shell/shell.h
unit client/update/updater.cc client/update/updater.h client/update/check_program.h client/update/version.h
# Three units, one include each.
unit client/tunnel/conn.h
unit client/tunnel/conn.cc client/tunnel/conn.h client/tunnel/system_events.h
unit client/tunnel/system_events.h client/tunnel/tunnel_session.h
unit client/tunnel/tunnel_session.h
unit client/tunnel/tunnel_session.cc client/tunnel/tunnel_session.h client/tunnel/conn.h
# GTK units named with either separator.
unit client/gtk/desktop_gtk.h client/shell/shell.h
unit client/gtk/desktop_gtk.cc client/gtk/desktop_gtk.h client/gtk/tray_menu_gtk.h
unit client/gtk/tray_menu_gtk.h
unit client/gtk/tray_menu_gtk.cc client/gtk/tray_menu_gtk.h client/gtk/desktop_gtk.h

expect_named "$checker" "include cycles" \
  "include cycle between units: client/update/check_program client/update/updater" \
  "  client/update/check_program.h: includes client/update/updater.h" \
  "  client/update/updater.cc: includes client/update/check_program.h" \
  "include cycle between units: client/tunnel/conn client/tunnel/system_events client/tunnel/tunnel_session" \
  "  client/tunnel/conn.cc: includes client/tunnel/system_events.h" \
  "  client/tunnel/system_events.h: includes client/tunnel/tunnel_session.h" \
  "  client/tunnel/tunnel_session.cc: includes client/tunnel/conn.h" \
  "include cycle between units: client/gtk/desktop client/gtk/tray_menu" \
  "  client/gtk/desktop_gtk.cc: includes client/gtk/tray_menu_gtk.h" \
  "  client/gtk/tray_menu_gtk.cc: includes client/gtk/desktop_gtk.h"
cycles=$(grep -c "^include cycle between units: " <<<"$output")
[ "$cycles" -eq 3 ] || { echo "FAIL: $cycles cycles named, the tree has 3"; exit 1; }
edges=$(grep -c ": includes " <<<"$output")
[ "$edges" -eq 7 ] || { echo "FAIL: $edges includes named, 7 close the cycles"; exit 1; }

# Without the includes that close them, the same tree passes.
unit client/update/check_program.h client/update/version.h
unit client/tunnel/tunnel_session.cc client/tunnel/tunnel_session.h
unit client/gtk/tray_menu_gtk.cc client/gtk/tray_menu_gtk.h client/shell/shell.h
bash "$checker" "$tree" || { echo "FAIL: the check failed a tree without include cycles"; exit 1; }
echo "PASS"
