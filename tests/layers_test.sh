#!/usr/bin/env bash
# The units of common/ depend on each other one way only. A unit depends on another when
# its object file uses a symbol that the other one defines; a cycle among them fails the
# test and is printed. Inline functions and templates (weak symbols) tie no units.
#
# The folders of common/ are layers, lowest first, as LAYERS lists them (the folder of a
# unit is the one its object file is in): a unit may use units of its own layer and of
# the layers below, never one above. A use upward fails the test and is printed.
#
#   layers_test.sh OBJECT...   (or one argument with the objects separated by ';')
#
# NM names the nm to use (default: nm); c++filt, when there is one, makes the symbols of
# a cycle readable.
set -euo pipefail
nm=${NM:-nm}
demangle=cat
layers=${LAYERS:-text system console report files durable program}
command -v c++filt >/dev/null && demangle=c++filt

objects=()
for arg in "$@"; do
  IFS=';' read -r -a parts <<<"$arg"
  objects+=("${parts[@]}")
done
((${#objects[@]})) || { echo "layers_test: no object files given" >&2; exit 2; }

# One line per symbol: "<unit> D <symbol>" for a strong definition, "<unit> U <symbol>"
# for a use.
symbols() {
  local o unit
  for o in "${objects[@]}"; do
    unit=$(basename "$o")
    unit=$(basename "$(dirname "$o")")/${unit%%.*}
    "$nm" --defined-only -g "$o" | awk -v u="$unit" '$2 ~ /^[TDBRC]$/ { print u, "D", $3 }'
    "$nm" --undefined-only "$o" | awk -v u="$unit" '{ print u, "U", $NF }'
  done
}

set +e
symbols | awk -v layers="$layers" '
  BEGIN {
    n = split(layers, l, " ")
    for (i = 1; i <= n; i++) level[l[i]] = i
  }
  $2 == "D" { owner[$3] = $1; units[$1] = 1; next }
  { used[NR] = $1 " " $3 }
  END {
    for (i in used) {
      split(used[i], p, " ")
      o = owner[p[2]]
      if (o != "" && o != p[1] && !((p[1], o) in edge)) {
        edge[p[1], o] = p[2]
        deps[p[1]] = deps[p[1]] " " o
      }
    }
    n = 0
    for (u in units) names[++n] = u
    # Sorted, so that the report is the same on every run.
    for (i = 2; i <= n; i++) for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
      t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
    }
    for (i = 1; i <= n; i++) {
      u = names[i]
      line = u ":"
      m = split(deps[u], d, " ")
      for (a = 2; a <= m; a++) for (b = a; b > 1 && d[b - 1] > d[b]; b--) {
        t = d[b]; d[b] = d[b - 1]; d[b - 1] = t
      }
      for (a = 1; a <= m; a++) line = line " " d[a]
      print line
    }
    # Depth-first search; a unit met again while it is on the path closes a cycle.
    cycles = 0
    for (i = 1; i <= n; i++) if (state[names[i]] == 0) visit(names[i], 0)
    upward = 0
    for (i = 1; i <= n; i++) {
      u = names[i]
      m = split(deps[u], d, " ")
      for (a = 1; a <= m; a++) {
        if (Level(d[a]) > Level(u)) {
          print "upward: " u " uses " edge[u, d[a]] " of " d[a]
          upward++
        }
      }
    }
    if (cycles > 0 || upward > 0) exit 1
    print "no cycle among " n " units, and no use upward"
  }
  # The layer of a unit "folder/name"; a folder that LAYERS does not list is an error.
  function Level(u,    f) {
    f = substr(u, 1, index(u, "/") - 1)
    if (!(f in level)) {
      print "layers_test: the folder of " u " is not among the layers: " layers
      exit 2
    }
    return level[f]
  }
  function visit(u, depth,    m, d, a, v, k, c) {
    state[u] = 1
    path[depth] = u
    m = split(deps[u], d, " ")
    for (a = 1; a <= m; a++) {
      v = d[a]
      if (state[v] == 1) {
        c = ""
        for (k = 0; k <= depth; k++) if (c != "" || path[k] == v) c = c path[k] " -> "
        c = c v
        print "cycle: " c
        for (k = 0; k <= depth; k++) if (path[k] == v) break
        for (; k < depth; k++) print "  " path[k] " uses " edge[path[k], path[k + 1]] " of " path[k + 1]
        print "  " u " uses " edge[u, v] " of " v
        cycles++
      } else if (state[v] == 0) {
        visit(v, depth + 1)
      }
    }
    state[u] = 2
  }' | $demangle
status=("${PIPESTATUS[@]}")
((status[0] == 0)) || { echo "layers_test: nm failed" >&2; exit 2; }
exit "${status[1]}"
