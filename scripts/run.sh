#!/usr/bin/env bash
# Installs what Corvex needs, builds it and runs it.
# For now this runs the root helper in the foreground on /run/corvex/helper.sock,
# serving the user who started this command. Stop it with Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

step "Installing packages"
install_packages "${BUILD_PACKAGES[@]}" openfortivpn

step "Building"
configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo

user_id=${SUDO_UID:-$(id -u)}
step "Running corvex-helper (serving root and user id $user_id; Ctrl-C stops it)"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
exec "${sudo[@]}" env CORVEX_UID="$user_id" "$ROOT/build/normal/helper/corvex-helper"
