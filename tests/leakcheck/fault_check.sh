#!/usr/bin/env bash
# Runs the fault fixture for one case under the limits that case sets, and checks
# the exit status and standard error it must give.
#
#   fault_check.sh FIXTURE CASE
#
# Exits 77 (reported by CTest as skipped, never as passed) when the machine cannot
# set up the case.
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

# run LIMITS... -- ARGS...: runs the fixture in a subshell after the ulimit
# options before "--", with ARGS; keeps its status in $status.
run() {
  local limits=()
  while [ "$1" != "--" ]; do limits+=("$1"); shift; done
  shift
  (
    for limit in "${limits[@]}"; do ulimit "${limit%%=*}" "${limit#*=}" || exit 90; done
    exec "$fixture" "$@"
  ) >"$work/stdout" 2>"$work/stderr" </dev/null
  status=$?
  [ "$status" -eq 90 ] && fail "could not set the limits ${limits[*]}"
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, want $1"
}

expect_passed_run() {
  [ "$(tail -n 1 "$work/stdout")" = PASS ] || fail "the run did not pass: $(tail -n 1 "$work/stdout")"
}

# Standard error is exactly one line that matches PATTERN.
expect_one_line() {
  [ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "standard error is not one line"
  grep -Eq -- "$1" "$work/stderr" || fail "standard error lacks /$1/"
}

# Standard error is the leak report alone, with an entry for the thread left in
# read(); with PATTERN, the report matches it too.
expect_report() {
  [ "$(head -n 1 "$work/stderr")" = "leakcheck: Errors on successful test run: unexpected threads found:" ] ||
    fail "first line of standard error: $(head -n 1 "$work/stderr")"
  [ "$(grep -c 'Errors on successful test run' "$work/stderr")" -eq 1 ] || fail "not exactly one report"
  [ "$(tail -n 1 "$work/stderr")" = "]" ] || fail "the report does not end with its closing bracket"
  # Not necessarily the first entry: under ThreadSanitizer its background thread,
  # caught running, can come before it.
  grep -Eq '^(\[| )thread [0-9]+ \(in system call read\) at ' "$work/stderr" || fail "no entry for the reading thread"
  [ $# -eq 0 ] || grep -Eq -- "$1" "$work/stderr" || fail "the report lacks /$1/"
}

# The report names the reading thread's own function: from its stack or, under
# ThreadSanitizer (which holds the capture signal back during read), from the scan
# of its stack.
named='^\s*fault_fixture::ReadForever\(\)$'

case "$case_name" in
  descriptors-10 | descriptors-11)
    # Just enough descriptors for the run itself.
    run -n="${case_name#descriptors-}" -- leak
    expect_passed_run
    expect_status 1
    expect_report "$named"
    ;;
  descriptors-used-up)
    run -n=64 -- descriptors
    expect_passed_run
    expect_status 1
    expect_report "$named"
    ;;
  descriptor-limit)
    # Nothing under /proc can be opened: the check cannot look, and says so.
    run -- descriptor-limit
    expect_passed_run
    expect_status 1
    expect_one_line '^leakcheck: Errors on successful test run: cannot read /proc/self/task/[0-9]+/(syscall|stat): Too many open files$'
    ;;
  stdin-reader | stderr-held)
    # A thread left inside stdio for good: the report is written and the program
    # ends. Standard input is a FIFO that this script keeps open and never writes.
    mkfifo "$work/stdin"
    exec 3<>"$work/stdin"
    (exec "$fixture" "$case_name") >"$work/stdout" 2>"$work/stderr" <&3 3<&-
    status=$?
    exec 3<&-
    expect_passed_run
    expect_status 1
    [ "$case_name" = stdin-reader ] && named='^\s*fault_fixture::ReadStandardInputForever\(\)$'
    expect_report "$named"
    ;;
  descriptors-replaced)
    # The test closed the check's descriptors and took their numbers: the check
    # opens its own again, and leaves the test's alone.
    run -- descriptors-replaced
    expect_passed_run
    expect_status 0
    [ -s "$work/stderr" ] && fail "standard error is not empty"
    ;;
  descriptors-replaced-leak)
    run -- descriptors-replaced-leak
    expect_passed_run
    expect_status 1
    expect_report "$named"
    ;;
  empty-task-listing-clean | empty-task-listing-leak)
    # An empty directory over the task listing, in a mount namespace of our own.
    if ! unshare -rm true 2>/dev/null; then
      echo "SKIPPED ($case_name): no user and mount namespaces here (unshare -rm)"
      exit 77
    fi
    empty=$work/empty
    mkdir "$empty"
    what=${case_name#empty-task-listing-}
    unshare -rm bash -c 'mount --bind "$1" /proc/$$/task && exec "$2" "$3"' _ "$empty" "$fixture" "$what" \
      >"$work/stdout" 2>"$work/stderr" </dev/null
    status=$?
    expect_passed_run
    expect_status 1
    expect_one_line '^leakcheck: Errors on successful test run: cannot list threads: /proc/self/task does not hold the calling thread [0-9]+$'
    ;;
  small-stack)
    run -s=128 -- leak
    expect_passed_run
    expect_status 1
    expect_report "$named"
    ;;
  memory-*)
    # Whatever is left, the leak is reported, with names or raw addresses, or at
    # the very least by the fixed line; never a death, never another library's exit.
    FAULT_HEADROOM_KB=${case_name#memory-} run -- memory
    expect_passed_run
    expect_status 1
    if [ "$(head -n 1 "$work/stderr")" = "leakcheck: Errors on successful test run: out of memory while looking for threads left behind" ]; then
      expect_one_line 'out of memory'
    else
      expect_report
      grep -Eq '^terminate called|[Cc]annot allocate memory|^panic: ' "$work/stderr" &&
        fail "standard error holds more than the report"
    fi
    ;;
  crash)
    # A crash inside the check: the runner's crash report, then death by the signal.
    run -- crash
    expect_passed_run
    expect_status $((128 + 11))
    grep -q '^panic: signal SIGSEGV (segmentation fault) during the leak check$' "$work/stderr" ||
      fail "no crash report naming the leak check"
    ;;
  *)
    fail "unknown case"
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "-- stdout --"; cat "$work/stdout"
  echo "-- stderr --"; cat "$work/stderr"
  exit 1
fi
echo "ok ($case_name)"
