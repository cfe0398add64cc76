#!/usr/bin/env bash
# Runs a mutant of the test program and checks that it fails with exactly the
# tests and examples named, and that the run ends in FAIL with exit status 1.
#
#   check.sh PROGRAM NAME...
set -uo pipefail

program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ "$status" -eq 1 ] || fail "exit status $status, want 1"
[ "$(tail -n 1 "$work/stdout")" = FAIL ] || fail "last line of standard output is not FAIL"
sed -n 's/^ *--- FAIL: \([^ ]*\) .*/\1/p' "$work/stdout" | sort >"$work/failed"
printf '%s\n' "$@" | sort >"$work/want"
diff -u --label want --label failed "$work/want" "$work/failed" || fail "the failed tests differ from those wanted"

if [ "$failures" -ne 0 ]; then
  echo "standard output was:"
  cat "$work/stdout"
  echo "standard error was:"
  cat "$work/stderr"
  exit 1
fi
