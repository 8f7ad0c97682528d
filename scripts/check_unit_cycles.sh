#!/usr/bin/env bash
# Fails when units of the two programs include each other in a circle, inside
# a layer as well as across layers. A unit is a header with its sources:
# foo.h, foo.cc, foo_gtk.cc and foo_gtk.h are the one unit foo, and the unit
# foo uses the unit bar when any of its files includes one of bar's. Each
# circle is named with the includes that close it.
# Usage: check_unit_cycles.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

files=$(find base protocol config helper client -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort || true)
[ -n "$files" ] || { echo "no sources under $root" >&2; exit 1; }

# The first input is the list of files, the second "file:#include ..." lines
# in the same order; includes of files outside the tree (generated headers,
# libraries) are no units of ours.
awk '
  function unit_of(path) {
    sub(/\.(h|cc|c)$/, "", path)
    sub(/_gtk$/, "", path)
    return path
  }
  function add_unit(u) {
    if (!(u in known_unit)) { known_unit[u] = 1; units[++unit_count] = u }
  }
  function sort_members(   i, j, t) {
    for (i = 2; i <= member_count; i++)
      for (j = i; j > 1 && member[j - 1] > member[j]; j--) {
        t = member[j]; member[j] = member[j - 1]; member[j - 1] = t
      }
  }
  # Tarjan: every strongly connected set of more than one unit is a circle.
  function visit(v,   i, w, line) {
    order[v] = low[v] = ++visited
    stack[++top] = v; on_stack[v] = 1
    for (i = 1; i <= degree[v]; i++) {
      w = next_unit[v, i]
      if (!(w in order)) { visit(w); if (low[w] < low[v]) low[v] = low[w] }
      else if (on_stack[w] && order[w] < low[v]) low[v] = order[w]
    }
    if (low[v] != order[v]) return
    member_count = 0
    do { w = stack[top--]; on_stack[w] = 0; member[++member_count] = w; in_set[w] = 1 } while (w != v)
    if (member_count > 1) {
      cycles++
      sort_members()
      line = member[1]
      for (i = 2; i <= member_count; i++) line = line " " member[i]
      print "include cycle between units: " line
      for (i = 1; i <= edge_count; i++)
        if ((edge_from[i] in in_set) && (edge_to[i] in in_set))
          print "  " edge_file[i] ": includes " edge_included[i]
    }
    for (i = 1; i <= member_count; i++) delete in_set[member[i]]
  }
  FNR == NR { in_tree[$0] = 1; add_unit(unit_of($0)); next }
  {
    colon = index($0, ":")
    file = substr($0, 1, colon - 1)
    included = substr($0, colon + 1)
    sub(/^[^"]*"/, "", included); sub(/".*$/, "", included)
    if (!(included in in_tree)) next
    from = unit_of(file); to = unit_of(included)
    if (from == to) next
    edge_count++
    edge_file[edge_count] = file; edge_included[edge_count] = included
    edge_from[edge_count] = from; edge_to[edge_count] = to
    if (!((from, to) in linked)) { linked[from, to] = 1; next_unit[from, ++degree[from]] = to }
  }
  END {
    for (i = 1; i <= unit_count; i++) if (!(units[i] in order)) visit(units[i])
    if (cycles > 0) { print cycles " include cycle(s) between units" > "/dev/stderr"; exit 1 }
    print "units: no include cycle between units (" unit_count " units)"
  }
' <(printf '%s\n' "$files") \
  <(printf '%s\n' "$files" | xargs grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)
