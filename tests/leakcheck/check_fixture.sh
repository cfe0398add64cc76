#!/usr/bin/env bash
# Runs the Check fixture for one case and compares its exit status and standard
# error with what that case must give.
#
#   check_fixture.sh FIXTURE CASE
set -uo pipefail

fixture=$1
case_name=$2
stderr_file=$(mktemp)
trap 'rm -f "$stderr_file"' EXIT
failures=0

fail() {
  echo "FAIL ($case_name): $*"
  failures=$((failures + 1))
}

# run CODE THREAD: runs the fixture, keeping its status in $status.
run() {
  "$fixture" "$1" "$2" 2>"$stderr_file"
  status=$?
}

# run_for_stack CODE THREAD STATUS: as run, again (within a minute) while the report
# gives a thread without its stack because it did not answer the capture signal in
# time, as a loaded machine may make it; for cases whose patterns need the stack.
# The status must be STATUS every time: only the stack may wait for a quieter run.
run_for_stack() {
  local give_up=$((SECONDS + 60))
  for (( ; ; )); do
    run "$1" "$2"
    expect_status "$3"
    grep -q "did not answer the capture signal" "$stderr_file" && [ "$SECONDS" -lt "$give_up" ] || return 0
  done
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, want $1"
}

expect_no_stderr() {
  [ -s "$stderr_file" ] && fail "standard error is not empty: $(cat "$stderr_file")"
}

# The single report: its first line, the report count, and the given patterns.
# An entry need not be the first: under ThreadSanitizer its background thread,
# caught running, can come before it.
expect_report() {
  local first
  first=$(head -n 1 "$stderr_file")
  [ "$first" = "leakcheck: Errors on successful test run: unexpected threads found:" ] ||
    fail "first line of standard error: $first"
  local count
  count=$(grep -c "Errors on successful test run" "$stderr_file")
  [ "$count" -eq 1 ] || fail "$count reports, want 1"
  [ "$(tail -n 1 "$stderr_file")" = "]" ] || fail "report does not end with a closing bracket"
  local pattern
  for pattern in "$@"; do
    grep -Eq -- "$pattern" "$stderr_file" || fail "standard error lacks /$pattern/"
  done
}

case "$case_name" in
  clean)
    run 0 none
    expect_status 0
    expect_no_stderr
    ;;
  ends-soon)
    run 0 ends-soon
    expect_status 0
    expect_no_stderr
    ;;
  chain)
    # Each listing finds the one alive just gone, or misses it: that is no pass.
    run 0 chain
    expect_status 1
    grep -Eq '^leakcheck: Errors on successful test run: (unexpected threads found:|threads kept ending)' \
      "$stderr_file" || fail "standard error holds no report"
    ;;
  main-exits)
    # A zombie has ended: it is no leak.
    run 0 main-exits
    expect_status 0
    expect_no_stderr
    ;;
  failed-run)
    run 1 leaked
    expect_status 1
    expect_no_stderr
    ;;
  other-code)
    run 2 leaked
    expect_status 2
    expect_no_stderr
    ;;
  leak)
    run 0 leaked
    expect_status 1
    # A frame of the stack, or under ThreadSanitizer (which holds the capture
    # signal back during read) a function found on the scanned stack.
    expect_report '^(\[| )thread [0-9]+ \(in system call read\) at ' '^\s*check_fixture::ReadForever\(\)$'
    ;;
  blocked)
    run 0 blocked
    expect_status 1
    expect_report '^(\[| )thread [0-9]+ \(in system call read\) at an unknown function:$' \
      'stack unavailable: the thread blocks the capture signal'
    ;;
  sleeps-once)
    # The capture signal would end its sleep, and the thread with it. An optimised
    # build jumps to sleep, leaving no frame of the fixture's own.
    run_for_stack 0 sleeps-once 1
    expect_report '^(\[| )thread [0-9]+ \(in system call clock_nanosleep\) at ' '^sleep$'
    ;;
  pause-start)
    # No code of the program on its stack, but started at an exported function.
    run_for_stack 0 pause-start 1
    expect_report '^(\[| )thread [0-9]+ \(in system call pause\) at ' '^pause$'
    ;;
  helpers)
    run 0 helpers
    expect_status 0
    expect_no_stderr
    ;;
  before-run)
    # Alive before the run, as a static constructor or a library leaves one: not
    # the run's.
    run 0 before-run
    expect_status 0
    expect_no_stderr
    ;;
  before-run-and-leaked)
    run 0 before-run-and-leaked
    expect_status 1
    expect_report '^(\[| )thread [0-9]+ \(in system call read\) at ' '^\s*check_fixture::ReadForever\(\)$'
    grep -q 'WaitUntilTold' "$stderr_file" && fail "the thread alive before the run is reported"
    ;;
  reused-id)
    # The id of a thread alive before the run, given again to one the run leaves:
    # the thread alive before is gone, and the new one is a leak.
    if ! unshare -rpf --mount-proc true 2>/dev/null; then
      echo "SKIPPED ($case_name): no user, pid and mount namespaces here (unshare -rpf --mount-proc)"
      exit 77
    fi
    unshare -rpf --mount-proc "$fixture" 0 reused-id 2>"$stderr_file"
    status=$?
    if [ "$status" -eq 77 ]; then
      echo "SKIPPED ($case_name): the thread id could not be chosen"
      exit 77
    fi
    expect_status 1
    expect_report '^(\[| )thread [0-9]+ \(in system call read\) at ' '^\s*check_fixture::ReadForever\(\)$'
    ;;
  shares-memory)
    # No thread of the process, but it runs the program's code in its memory.
    run 0 shares-memory
    expect_status 1
    expect_report "^\\[thread [0-9]+ \\(a process of its own sharing this one's memory, [a-z ]+\\) at an unknown function:$" \
      '^stack unavailable: started by clone without CLONE_THREAD, it is no thread of this process$'
    ;;
  forked)
    # A process with memory of its own is no thread left behind.
    run 0 forked
    expect_status 0
    expect_no_stderr
    ;;
  *)
    fail "unknown case"
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "standard error was:"
  cat "$stderr_file"
  exit 1
fi
echo "ok ($case_name)"
