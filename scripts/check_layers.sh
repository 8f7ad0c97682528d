#!/usr/bin/env bash
# Fails when a unit of the two programs includes a header from a layer above
# its own or beside it, which is also how a cycle between layers would start.
# The layers, lowest first (client/CMakeLists.txt builds one library each):
#   protocol/; config/ (the organisation's /etc/corvex, read by both
#   programs); then helper/ and client/common/ side by side (with the login
#   window's request, which the tray and the window program both speak);
#   client/shell/ without GTK; client/signin/ and client/update/ side by
#   side; client/tunnel/; the application (client/shell/app.*,
#   menu_handler.cc, command_line.*, diagnostics.*); the programs (client/main.cc, *-gtk.cc, *_gtk.h and the
#   companion programs' folders, the root install program's among them).
# Usage: check_layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Prints "<rank> <layer>" of a path, or nothing for files outside the layers.
layer_of() {
  case $1 in
    protocol/*) echo "0 protocol" ;;
    config/*) echo "1 config" ;;
    helper/*) echo "2 helper" ;;
    client/common/*) echo "2 common" ;;
    client/login_window/request.*) echo "2 login-window-request" ;;
    client/main.cc | client/*-gtk.cc | client/*_gtk.h | client/login_window/* | client/update_check/* | client/install_update/*) echo "8 program" ;;
    client/shell/app.* | client/shell/menu_handler.* | client/shell/command_line.* | client/shell/diagnostics.*) echo "7 application" ;;
    client/shell/*) echo "3 shell" ;;
    client/signin/*) echo "4 signin" ;;
    client/update/*) echo "4 update" ;;
    client/tunnel/*) echo "5 tunnel" ;;
  esac
}

faults=0
while IFS= read -r file; do
  read -r rank layer <<<"$(layer_of "$file")" || true
  [ -n "${layer:-}" ] || continue
  while IFS= read -r included; do
    read -r their_rank their_layer <<<"$(layer_of "$included")" || true
    [ -n "${their_layer:-}" ] || continue
    if [ "$their_layer" != "$layer" ] && [ "$their_rank" -ge "$rank" ]; then
      echo "$file: includes $included: the $layer layer may not use the $their_layer layer"
      faults=$((faults + 1))
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  unset layer their_layer
done < <(find protocol config helper client -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort)

if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) against the layers" >&2
  exit 1
fi
echo "layers: every include goes to the unit's own layer or one below"
