#!/bin/sh
# Runs a command on a private session bus that can start no service, and
# with no X server: for tests that need only the bus and the daemons they
# start themselves (a keyring).
#
# Sanitizer builds: GIO leaks a few bytes under libsecret's item proxies
# (see tests/support/private-session.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/private-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session --config-file="$here/bus-without-services.conf" -- "$@"
