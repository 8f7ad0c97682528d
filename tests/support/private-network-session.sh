#!/bin/sh
# private-session.sh, in a network namespace of its own: only loopback,
# brought up, around which the test builds its networks (see
# tests/support/test_network.h).
set -u
here=$(cd "$(dirname "$0")" && pwd)
exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$here/private-session.sh" "$@"
