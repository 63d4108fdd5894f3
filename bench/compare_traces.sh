#!/usr/bin/env bash
# Compare what two builds of zebmake print for the same tree: the -d trace,
# the -p dump, the verbose decisions (--debug=b,v,m,j, which keeps the fast
# paths of the implicit search on) and -n, run in DIR with the given
# arguments.  Speed work must leave all of them byte-identical.  Paths of
# the binaries, pids, dates and the string cache's collision figures (which
# vary from run to run) are masked.  The tree should be up to date, so that
# neither run changes it.
#
# usage: bench/compare_traces.sh BASE_BINARY NEW_BINARY DIR [ARGS...]
set -uo pipefail

base=$(realpath "$1") new=$(realpath "$2") dir=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/traces.XXXXXX")
trap 'rm -rf "$work"' EXIT

mask() {
  sed -e "s|$1|ZEB|g" -e 's/pid [0-9]*/pid N/g' -e 's/PID [0-9]*/PID N/g' \
      -e '/^# strcache performance/,+2s/Collisions=[0-9/]*/Collisions=X/' \
      -e 's/ on [A-Z][a-z][a-z] [A-Z][a-z][a-z] .*20[0-9][0-9]$/ on DATE/'
}

status=0
cd "$dir" || exit 2
for flags in "-d" "-p" "--debug=b,v,m,j" "-n"; do
  # shellcheck disable=SC2086
  "$base" $flags "$@" 2>&1 | mask "$base" >"$work/base"
  # shellcheck disable=SC2086
  "$new" $flags "$@" 2>&1 | mask "$new" >"$work/new"
  if cmp -s "$work/base" "$work/new"; then
    echo "same: $flags $* ($(wc -l <"$work/base") lines)"
  else
    echo "DIFFERENT: $flags $*"
    diff "$work/base" "$work/new" | head -20
    status=1
  fi
done
exit $status
