#!/bin/sh
# Runs a command in a desktop session of its own: a private X server on a
# free display and a private session bus.
#
# The X server picks its display itself (-displayfd): "xvfb-run -a" guesses
# a free number, and two test cases started at once can guess the same one
# and end up typing into each other's windows.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
if ! read -r display <"$dir/display"; then
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

# Sanitizer builds: leaks inside the desktop libraries (fontconfig's caches,
# JavaScriptCore's heap, libdbus under the accessibility bridge, a GIO leak
# under libsecret) are not ours to fix.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/desktop-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

dbus-run-session -- "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
