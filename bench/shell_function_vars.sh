#!/usr/bin/env bash
# Cost of the shell function as the number of variables grows: NVARS
# variables that are not exported, then 300 calls of $(shell :), timed for
# each NVARS given; a second column times the same makefile without the
# calls.  A call should cost the same whatever NVARS.
#
# usage: bench/shell_function_vars.sh ZEBMAKE_BINARY [NVARS ...]
set -euo pipefail

zeb=$(realpath "$1"); shift
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(1 30000 120000)
work=$(mktemp -d "${TMPDIR:-/tmp}/shellvars.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whatever runs "make" below runs the binary under test.
mkdir -p "$work/shim"
ln -s "$zeb" "$work/shim/make"
export PATH="$work/shim:$PATH"
cd "$work"
cat > with.mk <<'MK'
$(foreach i,$(shell seq 1 $(NVARS)),$(eval V$(i) := x))
X := $(foreach i,$(shell seq 1 300),$(shell :))
all: ; @:
MK
cat > without.mk <<'MK'
$(foreach i,$(shell seq 1 $(NVARS)),$(eval V$(i) := x))
all: ; @:
MK

now() { date +%s.%N; }
secs() { local s; s=$(now); make -f "$1" NVARS="$2"; echo "$(now) - $s" | bc; }
printf '%8s %12s %12s\n' NVARS "with calls" without
for n in "${counts[@]}"; do
  printf '%8s %12.3f %12.3f\n' "$n" "$(secs with.mk "$n")" "$(secs without.mk "$n")"
done
