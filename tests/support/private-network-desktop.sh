#!/bin/sh
# desktop-session.sh in a network namespace of its own: only loopback,
# brought up, around which the test builds its networks (see
# tests/support/test_network.h). The namespace comes first, so that the X
# server and the session bus (abstract sockets, which belong to a network
# namespace) are the test's and the program's alike.
set -u
here=$(cd "$(dirname "$0")" && pwd)
exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$here/desktop-session.sh" "$@"
