#!/bin/sh
# Runs a test program as the first process of a PID namespace of its own,
# with its own /proc (so that pkill sees only the test's processes), on a
# private session bus that can start no service (so that only the test's
# own keyring answers).
#
# Sanitizer builds: GIO leaks a few bytes under libsecret's item proxies,
# which is not ours to fix. The suppression names a GIO function, so it needs
# whole stacks: GLib is built without frame pointers, which the fast
# unwinder relies on.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/private-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec unshare --pid --fork --mount-proc --kill-child \
  dbus-run-session --config-file="$here/bus-without-services.conf" -- "$@"
