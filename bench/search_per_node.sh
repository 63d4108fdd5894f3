#!/usr/bin/env bash
# Instructions per node of the no-op of a tree whose sources and headers have
# no rule of their own, with the built-in rules in force, so that every one
# of them takes an implicit-rule search; and instructions per job of a full
# build of one flat directory, where every job is followed by questions
# about that directory.  Counted with callgrind; the share of the implicit
# search is the inclusive count of try_implicit_rule (the binary needs its
# symbols, as the default preset gives).  Per-node figures that stay level
# across sizes show that nothing grows faster than the graph.
#
# usage: bench/search_per_node.sh ZEBMAKE_BINARY [N ...]   (default 1000 10000)
set -euo pipefail

zeb=$(realpath "$1"); shift
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
command -v callgrind_annotate >/dev/null || { echo "callgrind_annotate is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/search.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

# N sources src/dD/fI.c, 100 to a directory, each object depending on its
# source and on 4 shared headers; 4 libraries and an app, all explicit rules.
gen_tree() {
  local n=$1 dir=$2 per=100 i d
  mkdir -p "$dir/inc"
  for ((i = 0; i < 4; i++)); do echo "int h$i;" >"$dir/inc/h$i.h"; done
  for ((d = 0; d < (n + per - 1) / per; d++)); do mkdir -p "$dir/src/d$d"; done
  {
    echo 'all: app'
    echo '.PHONY: all'
    printf 'app:'
    for ((i = 0; i < 4; i++)); do printf ' lib%d.a' $i; done
    printf '\n\ttouch app\n'
    for ((i = 0; i < 4; i++)); do
      printf 'lib%d.a:' $i
      for ((j = i; j < n; j += 4)); do printf ' src/d%d/f%d.o' $((j / per)) $j; done
      printf '\n\ttouch lib%d.a\n' $i
    done
    for ((i = 0; i < n; i++)); do
      local s=src/d$((i / per))/f$i
      printf '%s.o: %s.c inc/h0.h inc/h1.h inc/h2.h inc/h3.h\n\tcp %s.c %s.o\n' "$s" "$s" "$s" "$s"
    done
  } >"$dir/Makefile"
  for ((i = 0; i < n; i++)); do echo "int f$i;" >"$dir/src/d$((i / per))/f$i.c"; done
  # Sources are older than anything built from them.
  find "$dir/src" "$dir/inc" -type f -exec touch -d '2000-01-01' {} +
}

# N sources fI.c in one directory, each copied to fI.o by its own rule.
gen_flat() {
  local n=$1 dir=$2 i
  mkdir -p "$dir"
  {
    printf 'all:'
    for ((i = 0; i < n; i++)); do printf ' f%d.o' $i; done
    printf '\n'
    for ((i = 0; i < n; i++)); do printf 'f%d.o: f%d.c\n\tcp f%d.c f%d.o\n' $i $i $i $i; done
  } >"$dir/Makefile"
  for ((i = 0; i < n; i++)); do echo "int f$i;" >"$dir/f$i.c"; done
}

# Instructions of one run of the binary in a directory, and those of the
# implicit search among them.
count() {
  local dir=$1 out=$work/cg.out; shift
  (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file="$out" "$zeb" "$@" \
     >/dev/null 2>"$work/vg.log")
  local total search
  total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/vg.log")
  search=$(callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
           awk '/try_implicit_rule/ && !seen { gsub(",", "", $1); print $1; seen = 1 }')
  echo "$total ${search:-0}"
}

printf '| scenario | N | nodes or jobs | instructions | per node or job | implicit search per node or job |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
for n in "${sizes[@]}"; do
  d=$work/tree$n
  gen_tree "$n" "$d"
  (cd "$d" && "$zeb" -j"$jobs" >/dev/null)
  read -r total search < <(count "$d" -j"$jobs")
  nodes=$((2 * n + 4 + 4 + 2))
  printf '| no-op | %d | %d | %d | %d | %d |\n' "$n" "$nodes" "$total" \
    $((total / nodes)) $((search / nodes))
  rm -rf "$d"
done
for n in "${sizes[@]}"; do
  [ "$n" -le 4000 ] || continue
  d=$work/flat$n
  gen_flat "$n" "$d"
  read -r total search < <(count "$d" -j"$jobs")
  printf '| flat directory, full build | %d | %d | %d | %d | %d |\n' "$n" "$n" "$total" \
    $((total / n)) $((search / n))
  rm -rf "$d"
done
