#!/bin/sh
# The test identity provider (tests/oidc/server.js) for a whole ctest run,
# as the fixture "oidc_provider" (tests/CMakeLists.txt):
#
#   oidc-provider.sh start DIR   starts it on a free loopback port, waits until
#                                it listens and writes its issuer URL to DIR/issuer
#   oidc-provider.sh stop DIR    stops it
#
# The cases that share it find DIR in CORVEX_TEST_OIDC_PROVIDER
# (tests/support/oidc_provider.h). It runs in a session of its own with no
# descriptor of ctest's, so that ctest does not wait for it at the end of
# the start step, and its output goes to DIR/log.
set -eu
action=$1
dir=$2
provider=$(cd "$(dirname "$0")/../oidc" && pwd)

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    # Only the provider: the number may have been reused since a run that
    # was interrupted wrote it.
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^node server.js "; then
      kill "$pid"
    fi
    rm -f "$dir/pid"
  fi
  rm -f "$dir/issuer"
}

case $action in
start)
  stop  # one that an interrupted run left behind
  mkdir -p "$dir"
  (cd "$provider" && exec setsid node server.js --host 127.0.0.1 --port 0 </dev/null >"$dir/log" 2>&1) &
  echo $! >"$dir/pid"
  # A hard deadline for a provider that never comes up (30 s).
  tries=0
  until grep -q '^listening on ' "$dir/log" 2>/dev/null; do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null || [ "$tries" -ge 600 ]; then
      cat "$dir/log" >&2
      stop
      exit 1
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
  sed -n 's/^listening on //p' "$dir/log" | head -n 1 >"$dir/issuer.new"
  mv "$dir/issuer.new" "$dir/issuer"
  echo "the test identity provider listens on $(cat "$dir/issuer")"
  ;;
stop)
  stop
  ;;
*)
  echo "usage: oidc-provider.sh start|stop DIR" >&2
  exit 2
  ;;
esac
