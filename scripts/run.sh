#!/usr/bin/env bash
# Installs what Corvex needs, builds it and runs the demo: corvex against a
# local stack in place of the organisation's services (demo/stack.sh): the
# test identity provider with the demo user demo / demo-password, the demo
# ticket bridge, and corvex-helper running the gateway simulator instead of
# openfortivpn (there is no gateway here and no tunnel is built).
#
#   scripts/run.sh [--headless]
#
# With a display, corvex appears in your desktop's tray and you sign in.
# Without one (or with --headless), a scripted session runs under Xvfb:
# it signs in as the demo user in the real login window, connects, prints
# each status line as the tray shows it, saves a screenshot of the login
# window and disconnects. Ctrl-C stops everything this command started.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

mode=desktop
case ${1:-} in
  --headless) mode=headless ;;
  "") [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || mode=headless ;;
  *) echo "usage: scripts/run.sh [--headless]" >&2; exit 2 ;;
esac

step "Installing packages"
install_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
install_node_packages

step "Building"
# The scripted session is built with the test fixtures it shares.
cmake -S "$ROOT" -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=ON >/dev/null
cmake --build build/normal -j "$(nproc)" --target corvex corvex-helper corvex-demo-session

step "Running the demo ($mode)"
# The helper needs root, and the stack runs in namespaces of its own, which
# needs root too; corvex itself runs as you in desktop mode.
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
user_id=${SUDO_UID:-$(id -u)}
group_id=${SUDO_GID:-$(id -g)}
# The private /run/corvex is mounted over this directory; it is removed
# again afterwards if this command made it.
made_run_dir=0
if [ ! -d /run/corvex ]; then
  "${sudo[@]}" mkdir -p /run/corvex
  made_run_dir=1
fi

# Ctrl-C reaches the stack, which stops everything in order; this shell
# only waits for it to finish.
trap : INT TERM
status=0
"${sudo[@]}" env CORVEX_DEMO_UID="$user_id" CORVEX_DEMO_GID="$group_id" PATH="$PATH" \
  HOME="$HOME" LANG="${LANG:-C.UTF-8}" DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
  XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-}" \
  DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" \
  unshare --mount --pid --fork --mount-proc --kill-child -- \
  "$ROOT/demo/stack.sh" "$ROOT/build/normal" "$mode" || status=$?
trap - INT TERM

if [ "$made_run_dir" -eq 1 ]; then
  "${sudo[@]}" rmdir /run/corvex 2>/dev/null || true
fi
exit "$status"
