#!/usr/bin/env bash
# The demo stack and corvex in it. scripts/run.sh starts this as root, as the
# first process of fresh mount and PID namespaces (unshare --mount --pid
# --fork --kill-child), so that the helper's /run/corvex is a private tmpfs
# and nothing this starts can outlive it: when this ends, the kernel ends
# every process left in the namespace and the tmpfs goes with it.
#
#   demo/stack.sh BUILD_DIR desktop|headless
#
# The stack: the test identity provider (demo user demo / demo-password), the
# demo ticket bridge (which also answers the gateway's login checks and
# serves latest.json), and corvex-helper with the gateway simulator first on
# its PATH. Then:
#   desktop   corvex runs in the caller's desktop session (as CORVEX_DEMO_UID)
#             until its menu's "退出" or Ctrl-C;
#   headless  the scripted session (corvex-demo-session) under Xvfb with a
#             private session bus and keychain.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?build directory}
mode=${2:?desktop or headless}
user_id=${CORVEX_DEMO_UID:-0}
group_id=${CORVEX_DEMO_GID:-0}

work=$(mktemp -d /tmp/corvex-demo.XXXXXX)
chmod 0755 "$work"
pids=()

stop_stack() {
  local status=$?
  trap - EXIT INT TERM
  local i
  # In reverse order of start; the helper's group holds the simulator too,
  # which logs out on SIGTERM.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap stop_stack EXIT
trap 'echo "Stopping the demo." >&2; exit 130' INT
trap 'echo "Stopping the demo." >&2; exit 143' TERM

# start NAME COMMAND…: runs COMMAND in a process group of its own (Ctrl-C
# reaches this script, which stops the stack in order), standard output to
# $work/NAME.out.
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.out" &
  pids+=("$!")
}

# wait_for_line NAME PREFIX: the rest of the first line of $work/NAME.out
# that starts with PREFIX, once the program has written it.
wait_for_line() {
  local name=$1 prefix=$2 line deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    line=$(grep -m1 "^$prefix" "$work/$name.out" 2>/dev/null || true)
    if [ -n "$line" ]; then
      printf '%s\n' "${line#"$prefix"}"
      return
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start; its output:" >&2
  cat "$work/$name.out" "$work/$name.err" 2>/dev/null >&2 || true
  exit 1
}

mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run/corvex

node=$(command -v node)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

# The provider complains about the Node version it runs on: its standard
# error goes to a file, shown only if it fails to start.
start oidc node "$ROOT/tests/oidc/server.js" --host 127.0.0.1 --port 0 2>"$work/oidc.err"
issuer=$(wait_for_line oidc "listening on ")
echo "identity provider: $issuer"

start bridge node "$ROOT/demo/bridge.js" --issuer "$issuer" --port 0 --latest-version "$version"
bridge=$(wait_for_line bridge "listening on ")
echo "ticket bridge and gateway login checks: $bridge"

mkdir "$work/simulator"
# The helper logs on standard error; both its streams go to the file.
setsid env -i PATH="$ROOT/demo/gateway-simulator:$(dirname "$node"):/usr/sbin:/usr/bin:/sbin:/bin" \
  CORVEX_UID="$user_id" CORVEX_SIMULATOR_DIR="$work/simulator" "$build/helper/corvex-helper" >"$work/helper.out" 2>&1 &
pids+=("$!")
wait_for_line helper "\[corvex-helper\] listening on " >/dev/null
# From here on the helper's own lines go to the terminal.
tail -n +1 -f "$work/helper.out" --pid="${pids[-1]}" &
echo "corvex-helper: /run/corvex/helper.sock (private to this demo), gateway simulator as openfortivpn"

export OLV_KEYCLOAK=$issuer
export OLV_BRIDGE=$bridge
export OLV_VPN=${bridge#http://}
export OLV_TRUSTED_CERT=433de8c206d2e516c5e708f75605ba21cbd4bae0ba64cdcd9f66e05ca0543363
export OLV_DL=$bridge/corvex
# The demo's sign-in is kept in a keychain entry of its own, never in the
# installed Corvex's ("corvex"), which it must neither read nor replace.
export OLV_KEYCHAIN_SERVICE=corvex-demo

if [ "$mode" = headless ]; then
  echo
  echo "No display: a scripted session signs in as demo / demo-password, connects and disconnects."
  # A session bus that starts no services (the session brings its own
  # keychain), so that desktop portals and the accessibility bus, which a
  # bare X server has no use for, stay out of the way.
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session --config-file="$ROOT/tests/support/bus-without-services.conf" -- \
    "$build/tests/e2e/corvex-demo-session" "$build/demo"
  exit
fi

mkdir -m 0700 "$work/config"
chown "$user_id:$group_id" "$work/config"
cat <<EOF

corvex is starting in your tray. Choose 连接 and sign in as demo / demo-password.
To see a reconnect: tick 自动连接(开机 + 断线重连), connect, then drop the tunnel with
    $([ "${SUDO_USER:-}" ] && echo "sudo ")touch $work/simulator/drop
Choose 退出 in the tray menu, or press Ctrl-C here, to stop the demo.

EOF
# Settings and the autostart entry go to a folder of the demo's own; the
# keychain is the desktop's, its entry the demo's own (OLV_KEYCHAIN_SERVICE
# above; only automatic mode stores the sign-in there).
run_as_user=()
[ "$user_id" -eq 0 ] || run_as_user=(setpriv --reuid="$user_id" --regid="$group_id" --init-groups)
"${run_as_user[@]}" env XDG_CONFIG_HOME="$work/config" "$build/client/corvex"
