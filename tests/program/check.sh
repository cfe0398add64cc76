#!/usr/bin/env bash
# Runs the program fixture for one case and checks its exit status, the last line
# of standard output and the leak report on standard error.
#
#   check.sh FIXTURE CASE
set -uo pipefail

fixture=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL ($case_name): $*"
  failures=$((failures + 1))
}

"$fixture" "$case_name" >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?

expect() {
  local want_status=$1 want_last=$2 want_report=$3
  [ "$status" -eq "$want_status" ] || fail "exit status $status, want $want_status"
  [ "$(tail -n 1 "$work/stdout")" = "$want_last" ] || fail "last line of standard output is not $want_last"
  if [ "$want_report" = none ]; then
    [ -s "$work/stderr" ] && fail "standard error is not empty"
  else
    [ "$(grep -c 'leakcheck: Errors on successful test run: ' "$work/stderr")" -eq 1 ] || fail "want one report"
    grep -q -- "$want_report" "$work/stderr" || fail "report does not name $want_report"
  fi
}

case "$case_name" in
  clean) expect 0 PASS none ;;
  ends-soon) expect 0 PASS none ;;
  leak) expect 1 PASS program_fixture::LeakForever ;;
  failed) expect 1 FAIL none ;;
  *) fail "unknown case" ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "-- stdout --"; cat "$work/stdout"
  echo "-- stderr --"; cat "$work/stderr"
  exit 1
fi
echo "ok ($case_name)"
