#!/usr/bin/env bash
# Instructions of one sub-make of a recursive build that finds nothing to do:
# a directory whose Makefile has T targets "fI.o: fI.c" made by cp, plus a
# phony "all" over them, everything up to date.  Counted with callgrind and
# split into the dynamic loader's start-up, the work before the makefiles
# are checked (built-in tables, reading, suffix-rule conversion), the check
# of the makefiles themselves, and the update of the goals; the setting of
# the locale and the built-in tables are shown apart as parts of the rest.
#
# usage: bench/submake_noop.sh ZEBMAKE_BINARY [T]
set -euo pipefail

zeb=$(realpath "$1")
targets=${2:-100}
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/submake.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whatever runs "make" below runs the binary under test.
mkdir -p "$work/shim" "$work/d"
ln -s "$zeb" "$work/shim/make"
export PATH="$work/shim:$PATH"

cd "$work/d"
{
  printf 'all:'
  for ((i = 0; i < targets; i++)); do printf ' f%d.o' $i; done
  printf '\n\n.PHONY: all\n\n'
  for ((i = 0; i < targets; i++)); do printf 'f%d.o: f%d.c\n\tcp f%d.c f%d.o\n' $i $i $i $i; done
} >Makefile
for ((i = 0; i < targets; i++)); do echo "int f$i;" >"f$i.c"; done
touch -d '2020-01-01 00:00' ./*.c
"$zeb" -s >/dev/null
if [ -n "$("$zeb" -q || echo stale)" ]; then echo "the tree is not up to date" >&2; exit 1; fi

cd "$work"
# A profile part is dumped on entering and leaving each goal-chain update:
# the first covers the makefiles, the second the goals.
valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$work/cg" \
  --dump-before='update_goal_chain*' --dump-after='update_goal_chain*' \
  "$zeb" -C d >/dev/null 2>"$work/vg.log"
total=$(sed -n 's/.*I *refs: *//p' "$work/vg.log" | tr -d ,)

part() { sed -n 's/^summary: //p' "$1"; }
incl() { # inclusive instructions of a function in a profile part
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v f="$2" '!done && index($0, f) { gsub(",", "", $1); print $1; done = 1 }'
}
before=$(part "$work/cg.1")
makefiles=$(part "$work/cg.2")
goals=$(($(part "$work/cg") + $(part "$work/cg.3" 2>/dev/null || echo 0)))
loader=$(incl "$work/cg.1" "rtld.c:_dl_start")
convert=$(incl "$work/cg.1" "convert_to_pattern")
reading=$(incl "$work/cg.1" "read_all_makefiles")
locale=$(incl "$work/cg.1" "setlocale.c:setlocale")
builtins=0
for f in set_default_suffixes install_default_suffix_rules install_default_implicit_rules \
  define_default_variables; do
  builtins=$((builtins + $(incl "$work/cg.1" "default.cc:$f" || echo 0)))
done

printf '| part | instructions |\n|---|---:|\n'
printf '| dynamic loader (relocation, loading) | %s |\n' "${loader:-0}"
printf '| reading the makefile | %s |\n' "${reading:-0}"
printf '| suffix rules to pattern rules | %s |\n' "${convert:-0}"
printf '| rest of start-up | %s |\n' $((before - ${loader:-0} - ${reading:-0} - ${convert:-0}))
printf '| (of it: setting the locale) | %s |\n' "${locale:-0}"
printf '| (of it: built-in suffixes, rules, variables) | %s |\n' "$builtins"
printf '| checking the makefile | %s |\n' "$makefiles"
printf '| updating the goals, exit | %s |\n' "$goals"
printf '| **total** | **%s** |\n' "$total"
