#!/usr/bin/env bash
# Runs a program and passes on its output with the stack frames in it collapsed,
# so that a golden file can hold a report that shows a stack:
#
#   normalize_stacks.sh [--expect-frame TEXT]... PROGRAM [ARG...]
#
# Each run of frame lines becomes one line "<frames>" at the indentation of the
# first, and the section of a timeout report that lists every thread becomes one
# line "<every thread's stack>": frames differ between builds, sanitizers add
# threads. With --expect-frame, a frame line holding TEXT must appear in the
# program's output, or a line saying which one is missing is added to standard
# error, so that the golden comparison fails. The exit status is the program's.
set -u

expected=()
while [[ $# -gt 0 && $1 == --expect-frame ]]; do
  expected+=("$2")
  shift 2
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The braces keep bash's own note about a program killed by a signal out of the output.
{ "$@" >"$work/stdout" 2>"$work/stderr" </dev/null; status=$?; } 2>/dev/null

# A frame line as backtrace_symbols writes it: "binary(symbol+0x1f) [0x5555...]".
frame='^[[:space:]]*[^[:space:]]*\([^)]*\) ?\[0x[0-9a-f]+\]$'

collapse() {
  awk -v frame="$frame" '
    /^panic: test timed out after / { timeout = 1 }
    timeout && /^$/ { print; print "<every thread'"'"'s stack>"; skipping = 1; next }
    skipping { next }
    $0 ~ frame { if (!in_frames) { match($0, /^[[:space:]]*/); print substr($0, 1, RLENGTH) "<frames>" } in_frames = 1; next }
    { in_frames = 0; print }
  ' "$1"
}

collapse "$work/stdout"
collapse "$work/stderr" >&2
for text in "${expected[@]}"; do
  if ! grep -E "$frame" "$work/stdout" "$work/stderr" | grep -qF -- "$text"; then
    echo "normalize_stacks: no stack frame holds '$text'" >&2
  fi
done
exit "$status"
