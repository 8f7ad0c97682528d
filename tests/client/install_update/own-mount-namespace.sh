#!/bin/sh
# Runs a test program in a mount namespace of its own, whose mounts (stand-ins
# over /usr/bin/apt-get and /usr/bin/dpkg-query, a tmpfs on /var/cache) never
# reach the machine.
exec unshare --mount --propagation private "$@"
