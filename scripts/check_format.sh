#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from what clang-format
# writes by the root's .clang-format, and names the files. To mend:
#   clang-format -i <file>...
# Usage: check_format.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
# The style file is read by clang-format 14 (Debian 12); another version may
# lay out some lines otherwise, so the check names the one it wants.
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (Debian package clang-format)" >&2
  exit 1
fi
mapfile -d '' files < <(find base protocol config helper client tests bench demo -type f \
  \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -not -path '*/node_modules/*' -print0 | sort -z)
# One run over every file; each place it would change is named as
# "file:line:column: error: …", so the files are the distinct first fields.
# A run that fails without naming one (a broken style file) fails the check.
status=0
output=$("$format" --dry-run --Werror "${files[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(sed -nE 's/^(.+):[0-9]+:[0-9]+: error: .*/\1/p' <<<"$output" | sort -u)
if [ "$status" -ne 0 ] && [ ${#unformatted[@]} -eq 0 ]; then
  echo "$output" >&2
  echo "clang-format failed (status $status)" >&2
  exit 1
fi
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s: not as clang-format writes it\n' "${unformatted[@]}"
  echo "${#unformatted[@]} file(s) to format: clang-format -i <file>..." >&2
  exit 1
fi
echo "format: ${#files[@]} files as clang-format writes them"
