#!/bin/sh
# Runs a test program in a network namespace of its own (loopback only,
# brought up; the test builds its networks there, see
# tests/support/test_network.h) and on a private session bus that can start
# no service.
#
# Sanitizer builds: GIO leaks a few bytes under its asynchronous
# initialisation, which is not ours to fix (suppressions as for the
# connection tests, which need whole stacks; see tests/support/private-session.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/private-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec unshare --net -- sh -c 'ip link set lo up && conf=$1 && shift && exec dbus-run-session --config-file="$conf" -- "$@"' \
  sh "$here/bus-without-services.conf" "$@"
