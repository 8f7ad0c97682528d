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

# expect_named CHECKER WHAT LINE...: runs the check on the tree, which must
# fail (the tree has WHAT) and print each LINE as a whole line of its
# output. The output stays in $output for further counts.
expect_named() {
  local checker=$1 what=$2 expected status=0
  shift 2
  output=$(bash "$checker" "$tree" 2>&1) || status=$?
  echo "$output"
  [ "$status" -ne 0 ] || { echo "FAIL: the check passed a tree with $what"; exit 1; }
  for expected in "$@"; do
    grep -qxF -- "$expected" <<<"$output" || { echo "FAIL: not named: $expected"; exit 1; }
  done
}
