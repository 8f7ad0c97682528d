#!/usr/bin/env bash
# Fails when a unit of the two programs includes a header from a layer above
# its own or beside it, which is also how a cycle between layers would start.
# A layer is a folder; the layers, lowest first (one library each):
#   base/; protocol/; config/ (the organisation's /etc/corvex, read by both
#   programs); then helper/, client/common/ and client/login_window_request/
#   (which the tray and the login window program both speak) side by side;
#   client/shell/ without GTK; client/signin/ and client/update/ side by
#   side; client/tunnel/; client/app/, the application; the programs:
#   client/gtk/ and the companion programs' folders, the root install
#   program's among them.
# It also fails on a store of objects kept by their type, which would hide
# such a use from the includes.
# Usage: check_layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Prints "<rank> <layer>" of a path, or nothing for files outside the layers.
layer_of() {
  case $1 in
    base/*) echo "0 base" ;;
    protocol/*) echo "1 protocol" ;;
    config/*) echo "2 config" ;;
    helper/*) echo "3 helper" ;;
    client/common/*) echo "3 common" ;;
    client/login_window_request/*) echo "3 login-window-request" ;;
    client/shell/*) echo "4 shell" ;;
    client/signin/*) echo "5 signin" ;;
    client/update/*) echo "5 update" ;;
    client/tunnel/*) echo "6 tunnel" ;;
    client/app/*) echo "7 application" ;;
    client/gtk/* | client/login_window/* | client/update_check/* | client/install_update/*) echo "8 program" ;;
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
done < <(find base protocol config helper client -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort)

# A store of objects found by their type lets a lower layer hand out an
# object of a layer above without including it: the dependency is there, but
# no include shows it to the loop above. Objects go to whoever uses them, as
# constructor arguments or captures, never through such a store.
while IFS=: read -r file hidden; do
  echo "$file: keeps objects by their type ($hidden): a dependency that no include shows"
  faults=$((faults + 1))
done < <(find base protocol config helper client -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null |
  sort | xargs -r grep -HoE 'std::type_index|std::shared_ptr<void>' | sort -u || true)

if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) or stores against the layers" >&2
  exit 1
fi
echo "layers: every include goes to the unit's own layer or one below, and no object is kept by its type"
