#!/usr/bin/env bash
# Cost of the build logs: the 10k-target no-op and full build, and a build
# of real compiles, with --trace-events, --compile-commands, both, and
# neither; with a second binary (the program without the options) the run
# without them is compared against it too.  Two measures: the instructions
# the make process itself executes (callgrind, children not counted; the
# same on a loaded machine), and wall time, the median of BENCH_RUNS runs
# taking turns (BENCH_RUNS=0 skips it: on a shared machine it is noise).
#
# usage: bench/buildlog_bench.sh ZEBMAKE [BASELINE_ZEBMAKE]
# (BENCH_SCENARIOS picks among "noop full compile")
set -euo pipefail

zeb=$(realpath "$1")
base=${2:+$(realpath "$2")}
n=${BENCH_TARGETS:-10000}
srcs=${BENCH_SOURCES:-300}
runs=${BENCH_RUNS:-5}
scenarios=${BENCH_SCENARIOS:-noop full compile}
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

# Instructions of the make process of one run of "$@" in directory $1.
instructions() {
  local dir=$1; shift
  (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null) |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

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

# scenario NAME DIR CLEAN-COMMAND: each variant's instructions, and its
# median time over the runs.
declare -A result insns
scenario() {
  local name=$1 dir=$2 clean=$3 r v
  for v in "${variants[@]}"; do
    (cd "$dir" && eval "$clean")
    # Each run writes its files afresh: no entries carried over to merge.
    rm -f "$work/t.json" "$work/c.json"
    # shellcheck disable=SC2046
    insns[$name.$v]=$(instructions "$dir" "$(binary $v)" -j"$jobs" $(flags $v))
  done
  for ((r = 0; r < runs; r++)); do
    for v in "${variants[@]}"; do
      (cd "$dir" && eval "$clean")
      rm -f "$work/t.json" "$work/c.json"
      # shellcheck disable=SC2046
      echo "$(time_ms "$dir" "$(binary $v)" -j"$jobs" $(flags $v))" >> "$work/$name.$v"
    done
  done
  for v in "${variants[@]}"; do
    result[$name.$v]=$( ((runs > 0)) && median < "$work/$name.$v" || echo 0)
  done
}

gen_copies "$work/copies"
gen_compiles "$work/compiles"
(cd "$work/copies" && "$zeb" -j"$jobs" > /dev/null)

for s in $scenarios; do
  case $s in
  noop) scenario noop "$work/copies" ":" ;;
  full) scenario full "$work/copies" "rm -rf out/*/f*" ;;
  compile) scenario compile "$work/compiles" "rm -f *.o" ;;
  esac
done

# table TITLE ARRAY: one row per scenario, each variant against 'off'.
table() {
  local -n values=$2
  printf '| %s' "$1"; printf ' | %s' "${variants[@]}"; echo ' |'
  printf '|---'; for v in "${variants[@]}"; do printf '|---'; done; echo '|'
  for s in $scenarios; do
    printf '| %s' "$s"
    for v in "${variants[@]}"; do
      m=${values[$s.$v]} r=${values[$s.off]}
      if ((r > 0)); then
        printf ' | %s (%+.2f%%)' "$m" "$(echo "($m - $r) * 100 / $r" | bc -l)"
      else
        printf ' | %s' "$m"
      fi
    done
    echo ' |'
  done
  echo
}

command -v valgrind > /dev/null && table "make's own instructions" insns
((runs > 0)) && table "wall ms, median of $runs" result
echo "$n copies (no-op, full), $srcs compiles; -j$jobs; percentages against 'off'"
