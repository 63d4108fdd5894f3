#!/usr/bin/env bash
# Cost of starting and reaping one job: N independent targets without
# prerequisites, each made by "touch $@" (at most 100 per directory).
# Counts the instructions of the make process with callgrind for the full
# build and for the no-op that follows; the difference over N is the cost
# per job.  Also counts the system calls of the make process per job with
# strace (children excluded).
#
# usage: bench/job_dispatch.sh ZEBMAKE_BINARY [N] [JOBS]
set -euo pipefail

zeb=$(realpath "$1")
n=${2:-1000}
jobs=${3:-8}
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dispatch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whatever runs "make" below runs the binary under test.
mkdir -p "$work/shim" "$work/t"
ln -s "$zeb" "$work/shim/make"
export PATH="$work/shim:$PATH"

cd "$work/t"
{
  printf 'all:'
  for ((i = 0; i < n; i++)); do printf ' d%d/t%d' $((i / 100)) $i; done
  printf '\n'
  for ((i = 0; i < n; i++)); do printf 'd%d/t%d:\n\ttouch $@\n' $((i / 100)) $i; done
} > Makefile
for ((d = 0; d < (n + 99) / 100; d++)); do mkdir -p "d$d"; done

count() { # count OUTFILE: instructions of one run
  valgrind --tool=callgrind --callgrind-out-file="$1" make -s -j"$jobs" >/dev/null 2>"$1.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$1.log"
}
full=$(count "$work/cg.full")
noop=$(count "$work/cg.noop")
echo "instructions: full $full, no-op $noop, per job $(((full - noop) / n))"

if command -v strace >/dev/null; then
  rm -f d*/t*
  strace -c -o "$work/st.full" make -s -j"$jobs" >/dev/null
  strace -c -o "$work/st.noop" make -s -j"$jobs" >/dev/null
  total() { awk '$NF == "total" { print $(NF-2) }' "$1"; }
  echo "system calls: full $(total "$work/st.full"), no-op $(total "$work/st.noop")," \
    "per job $((($(total "$work/st.full") - $(total "$work/st.noop")) / n))"
fi
