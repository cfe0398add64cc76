#!/usr/bin/env bash
# Runs a compile that must fail and passes only if it failed with the expected
# message (and, with --once, reported that one error alone):
#
#   check_compile_failure.sh [--once] REGEX -- COMPILER ARG...
#
# Used by hushval_compile_failures (cmake/CompileFailures.cmake).
set -uo pipefail

once=0
if [ "$1" = --once ]; then
  once=1
  shift
fi
regex=$1
shift 2

out=$("$@" 2>&1)
status=$?
fail() {
  printf '%s\n' "$out"
  echo "compile check: $*" >&2
  exit 1
}
[ $status -ne 0 ] || fail "compiled, but must not"
grep -Eq -- "$regex" <<<"$out" || fail "refused, but not with /$regex/"
if [ $once -eq 1 ]; then
  errors=$(grep -c 'error:' <<<"$out")
  [ "$errors" -eq 1 ] || fail "$errors errors, where the expected one must stand alone"
fi
exit 0
