#!/usr/bin/env bash
# Cost of the build logs: the 10k-target no-op and full build, and a build
# of real compiles, with --trace-events, --compile-commands, both, and
# neither; with a second binary (the program without the options) the run
# without them is compared against it too.  Runs take turns, and each figure
# is the median of BENCH_RUNS runs.
#
# usage: bench/buildlog_bench.sh ZEBMAKE [BASELINE_ZEBMAKE]
set -euo pipefail

zeb=$(realpath "$1")
base=${2:+$(realpath "$2")}
n=${BENCH_TARGETS:-10000}
srcs=${BENCH_SOURCES:-300}
runs=${BENCH_RUNS:-7}
jobs=${BENCH_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/buildlog-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# N copies in 100 directories: recipes that run a program directly.
gen_copies() {
  local dir=$1 per=100 d i
  mkdir -p "$dir"
  cd "$dir"
  for ((d = 0; d < (n + per - 1) / per; d++)); do mkdir -p "src/d$d" "out/d$d"; done
  {
    printf 'all:'
    for ((i = 0; i < n; i++)); do printf ' out/d%d/f%d' $((i / per)) $i; done
    printf '\nout/%%: src/%%\n\t@cp $< $@\n'
  } > Makefile
  for ((i = 0; i < n; i++)); do : > "src/d$((i / per))/f$i"; done
  cd - > /dev/null
}

# Sources compiled by cc, one object each.
gen_compiles() {
  local dir=$1 i
  mkdir -p "$dir"
  for ((i = 0; i < srcs; i++)); do
    printf 'int f%d(int x) { return x * %d; }\n' $i $i > "$dir/s$i.c"
  done
  printf 'OBJS := $(patsubst %%.c,%%.o,$(wildcard *.c))\nall: $(OBJS)\n%%.o: %%.c\n\t@cc -O0 -c $< -o $@\n' > "$dir/Makefile"
}

now() { date +%s%N; }

# Milliseconds of one run of "$@" in directory $1.
time_ms() {
  local dir=$1; shift
  local t0 t1
  t0=$(now)
  (cd "$dir" && "$@" > /dev/null)
  t1=$(now)
  echo $(((t1 - t0) / 1000000))
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

variants=(off trace compdb both)
[ -n "$base" ] && variants=(baseline "${variants[@]}")

flags() {
  case $1 in
  baseline | off) ;;
  trace) echo "--trace-events=$work/t.json" ;;
  compdb) echo "--compile-commands=$work/c.json" ;;
  both) echo "--trace-events=$work/t.json --compile-commands=$work/c.json" ;;
  esac
}
binary() { if [ "$1" = baseline ]; then echo "$base"; else echo "$zeb"; fi; }

# scenario NAME DIR CLEAN-COMMAND: each variant's median over the runs.
declare -A result
scenario() {
  local name=$1 dir=$2 clean=$3 r v
  for ((r = 0; r < runs; r++)); do
    for v in "${variants[@]}"; do
      (cd "$dir" && eval "$clean")
      # shellcheck disable=SC2046
      echo "$(time_ms "$dir" "$(binary $v)" -j"$jobs" $(flags $v))" >> "$work/$name.$v"
    done
  done
  for v in "${variants[@]}"; do result[$name.$v]=$(median < "$work/$name.$v"); done
}

gen_copies "$work/copies"
gen_compiles "$work/compiles"
(cd "$work/copies" && "$zeb" -j"$jobs" > /dev/null)

scenario noop "$work/copies" ":"
scenario full "$work/copies" "rm -rf out/*/f*"
scenario compile "$work/compiles" "rm -f *.o"

ref=off
echo "| scenario (median of $runs, ms) | ${variants[*]} |" | sed 's/ /|/g; s/|/ | /g; s/^ | /| /'
printf '|---'; for v in "${variants[@]}"; do printf '|---'; done; echo '|'
for s in noop full compile; do
  printf '| %s' "$s"
  for v in "${variants[@]}"; do
    m=${result[$s.$v]} r=${result[$s.$ref]}
    printf ' | %s (%+.1f%%)' "$m" "$(echo "($m - $r) * 100 / $r" | bc -l)"
  done
  echo ' |'
done
echo
echo "targets: $n copies, $srcs compiles; -j$jobs; percentages against 'off'"
