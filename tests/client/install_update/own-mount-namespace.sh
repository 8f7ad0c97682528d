#!/bin/sh
# Runs a test program in a mount namespace of its own, whose mounts (stand-ins
# over /usr/bin/apt-get and /usr/bin/dpkg-query, tmpfs on /var/cache,
# /etc/corvex, /var/lib/dpkg, /var/lib/apt and /var/log) never reach the
# machine.
exec unshare --mount --propagation private "$@"
