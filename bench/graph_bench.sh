#!/usr/bin/env bash
# Build-graph benchmark: N explicit targets in a directory tree, each made by
# a trivial command, written once as a makefile for zebmake and once as a
# build.ninja for ninja.  Measures the full build with -j equal to the cores
# and the no-op run (everything up to date), for both tools side by side.
#
# usage: bench/graph_bench.sh ZEBMAKE_BINARY [N ...]
set -euo pipefail

zeb=$(realpath "$1"); shift
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
ninja=$(command -v ninja || true)
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

gen() {
  local n=$1 dir=$2
  mkdir -p "$dir"
  (
    cd "$dir"
    local per=100 d i
    for ((d = 0; d < (n + per - 1) / per; d++)); do mkdir -p "src/d$d" "out/d$d"; done
    {
      printf 'all:'
      for ((i = 0; i < n; i++)); do printf ' out/d%d/f%d.o' $((i / per)) $i; done
      printf '\n'
    } > Makefile
    {
      printf 'rule cp\n  command = cp $in $out\n'
    } > build.ninja
    for ((i = 0; i < n; i++)); do
      d=$((i / per))
      : > "src/d$d/f$i.c"
      printf 'out/d%d/f%d.o: src/d%d/f%d.c\n\tcp $< $@\n' $d $i $d $i >> Makefile
      printf 'build out/d%d/f%d.o: cp src/d%d/f%d.c\n' $d $i $d $i >> build.ninja
    done
    printf 'build all: phony' >> build.ninja
    for ((i = 0; i < n; i++)); do printf ' out/d%d/f%d.o' $((i / per)) $i; done >> build.ninja
    printf '\ndefault all\n' >> build.ninja
  )
}

for n in "${sizes[@]}"; do
  dir="$work/g$n"
  gen "$n" "$dir"
  cd "$dir"
  t=$(now); "$zeb" -s -j"$jobs" > /dev/null; zfull=$(elapsed "$t")
  t=$(now); "$zeb" -s -j"$jobs" > /dev/null; znoop=$(elapsed "$t")
  printf 'targets=%d zebmake full=%.3fs noop=%.3fs' "$n" "$zfull" "$znoop"
  if [ -n "$ninja" ]; then
    rm -rf out .ninja_log .ninja_deps
    for ((d = 0; d < (n + 99) / 100; d++)); do mkdir -p "out/d$d"; done
    t=$(now); "$ninja" -j"$jobs" > /dev/null; nfull=$(elapsed "$t")
    t=$(now); "$ninja" -j"$jobs" > /dev/null; nnoop=$(elapsed "$t")
    printf ' | ninja full=%.3fs noop=%.3fs | ratio full=%.2f noop=%.2f' \
      "$nfull" "$nnoop" "$(echo "$zfull / $nfull" | bc -l)" "$(echo "$znoop / $nnoop" | bc -l)"
  fi
  printf '\n'
  cd /
done
