#!/usr/bin/env bash
# System calls and kernel time of the no-op of a deep tree (sources
# src/gG/dD/fI.c, 100 to a directory and 100 directories to a group, each
# object depending on its source and 4 shared headers), where nearly all
# the work is one stat per node: the counts of the calls that touch the
# file system (strace -c) and the medians of task-clock, user and system
# time over alternating runs (perf stat), for one binary or for a baseline
# and a binary side by side (the ratios are the last over the first).
#
# usage: bench/noop_syscalls.sh [BASELINE_ZEBMAKE] ZEBMAKE [-- N ...]
#        (default N: 10000; BENCH_RUNS runs of each, default 15)
set -euo pipefail

bins=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do bins+=("$(realpath "$1")"); shift; done
[ $# -gt 0 ] && shift
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000)
runs=${BENCH_RUNS:-15}
[ ${#bins[@]} -ge 1 ] || { echo "usage: $0 [BASELINE] ZEBMAKE [-- N ...]" >&2; exit 2; }
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/noopsys.XXXXXX")
trap 'rm -rf "$work"' EXIT

gen_tree() {
  local n=$1 dir=$2 per=100 i j
  mkdir -p "$dir/inc"
  for ((i = 0; i < 4; i++)); do echo "int h$i;" >"$dir/inc/h$i.h"; done
  {
    echo 'all: app'
    echo '.PHONY: all'
    printf 'app: lib0.a lib1.a lib2.a lib3.a\n\ttouch app\n'
    for ((i = 0; i < 4; i++)); do
      printf 'lib%d.a:' $i
      for ((j = i; j < n; j += 4)); do
        printf ' src/g%d/d%d/f%d.o' $((j / per / per)) $((j / per)) $j
      done
      printf '\n\ttouch lib%d.a\n' $i
    done
    for ((i = 0; i < n; i++)); do
      local s=src/g$((i / per / per))/d$((i / per))/f$i
      printf '%s.o: %s.c inc/h0.h inc/h1.h inc/h2.h inc/h3.h\n\tcp %s.c %s.o\n' \
        "$s" "$s" "$s" "$s"
    done
  } >"$dir/Makefile"
  for ((i = 0; i < n; i += per)); do
    local d=$dir/src/g$((i / per / per))/d$((i / per))
    mkdir -p "$d"
    (cd "$d" && for ((j = i; j < i + per && j < n; j++)); do echo "int f$j;" >f$j.c; done)
  done
  (cd "$dir" && "${bins[0]}" -s -j"$(nproc)" >/dev/null)
}

for n in "${sizes[@]}"; do
  tree=$work/t$n
  gen_tree "$n" "$tree"
  echo "## N=$n"
  echo
  echo "| binary | newfstatat | openat | openat2 | getdents64 | close | all calls |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for b in "${bins[@]}"; do
    (cd "$tree" && strace -c -o "$work/strace" "$b" -s >/dev/null)
    awk -v b="$b" '
      $NF ~ /^(newfstatat|openat|openat2|getdents64|close)$/ { c[$NF] = $4 }
      $NF == "total" { t = $4 }
      END { printf "| %s | %d | %d | %d | %d | %d | %d |\n", b, c["newfstatat"], c["openat"], c["openat2"], c["getdents64"], c["close"], t }
    ' "$work/strace"
  done
  echo
  : >"$work/perf"
  for ((r = 0; r < runs; r++)); do
    for b in "${bins[@]}"; do
      (cd "$tree" && perf stat -x, -e task-clock,user_time,system_time "$b" -s 2>&1 >/dev/null) |
        awk -F, -v b="$b" 'NF > 3 && $1 ~ /^[0-9.]+$/ { print b, $3, $1 }' >>"$work/perf"
    done
  done
  python3 - "$work/perf" "${bins[@]}" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    b, ev, v = line.split()
    rows.setdefault((b, ev), []).append(float(v))
bins = sys.argv[2:]
print("| binary | task-clock ms | user ms | system ms |")
print("|---|---:|---:|---:|")
first = None
for b in bins:
    m = [statistics.median(rows[(b, ev)]) for ev in ("task-clock", "user_time", "system_time")]
    m[1] /= 1e6
    m[2] /= 1e6
    print(f"| {b} | {m[0]:.1f} | {m[1]:.1f} | {m[2]:.1f} |")
    first = first or m
if len(bins) > 1:
    last = m
    print(f"| last / first | {last[0]/first[0]:.3f} | {last[1]/first[1]:.3f} | {last[2]/first[2]:.3f} |")
print()
EOF
  rm -rf "$tree"
done
