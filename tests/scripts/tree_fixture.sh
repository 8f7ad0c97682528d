# A throw-away source tree for the checks of the tree, removed on exit;
# sourced by their tests. `unit PATH INCLUDED...` writes a file that
# includes the others.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

unit() {
  mkdir -p "$tree/$(dirname "$1")"
  local path=$1
  shift
  printf '#include "%s"\n' "$@" >"$tree/$path"
}
