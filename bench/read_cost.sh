#!/usr/bin/env bash
# The cost of reading a large makefile of explicit rules: N objects, each
# made from its own source and four shared headers by its own recipe, and
# four libraries of a quarter of the objects each (about 6N prerequisite
# edges).  For each size: the instructions spent in reading (callgrind,
# counted inside read_all_makefiles only) in total and per edge, and the
# page faults and peak resident set of a run that reads the makefile and
# updates one empty goal.  Per-edge figures that grow with N mean reading
# is no longer linear.
#
# usage: bench/read_cost.sh ZEBMAKE_BINARY [N ...]   (default N: 10000 100000)
set -euo pipefail

zeb=$(realpath "$1"); shift
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
command -v valgrind >/dev/null || { echo "read_cost.sh: valgrind is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/read_cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

gen() {
  local n=$1 out=$2 i
  {
    printf 'none: ;\n'
    for ((l = 0; l < 4; l++)); do
      printf 'lib%d.a:' $l
      for ((i = l; i < n; i += 4)); do printf ' src/d%d/f%d.o' $((i / 100)) $i; done
      printf '\n\ttouch $@\n'
    done
    for ((i = 0; i < n; i++)); do
      printf 'src/d%d/f%d.o: src/d%d/f%d.c inc/h0.h inc/h1.h inc/h2.h inc/h3.h\n\tcp src/d%d/f%d.c src/d%d/f%d.o\n' \
        $((i / 100)) $i $((i / 100)) $i $((i / 100)) $i $((i / 100)) $i
    done
  } >"$out"
}

printf '%8s %8s %14s %10s %10s %10s\n' N edges "read instr" "per edge" faults "RSS KiB"
for n in "${sizes[@]}"; do
  mk="$work/Makefile.$n"
  gen "$n" "$mk"
  edges=$((6 * n))
  out="$work/cg.$n"
  (cd "$work" && valgrind --tool=callgrind --toggle-collect='read_all_makefiles*' \
    --callgrind-out-file="$out" "$zeb" -f "$mk" none >/dev/null 2>&1)
  instr=$(awk '/^summary:/ {print $2}' "$out")
  faults=-
  if command -v perf >/dev/null; then
    faults=$(cd "$work" && perf stat -x, -e page-faults "$zeb" -f "$mk" none 2>&1 >/dev/null |
      awk -F, '/page-faults/ {print $1}')
  fi
  rss=-
  if [ -x /usr/bin/time ]; then
    rss=$(cd "$work" && /usr/bin/time -f %M "$zeb" -f "$mk" none 2>&1 >/dev/null | tail -1)
  fi
  printf '%8d %8d %14d %10d %10s %10s\n' "$n" "$edges" "$instr" $((instr / edges)) "$faults" "$rss"
done
