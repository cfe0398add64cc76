#!/usr/bin/env bash
# Runs a program and passes on its output with the stack frames in it collapsed,
# so that a golden file can hold a report that shows a stack:
#
#   normalize_stacks.sh [--expect-frame TEXT | --reject-frame TEXT]... PROGRAM [ARG...]
#
# Each run of frame lines becomes one line "<frames>" at the indentation of the
# first, and the section of a timeout report that lists every thread becomes one
# line "<every thread's stack>": frames differ between builds, sanitizers add
# threads. A fault address is written "0x...". With --expect-frame, a line taken out that way must hold TEXT, or a line
# saying which text is missing is added to standard error, so that the golden
# comparison fails; with --reject-frame, no such line may hold TEXT. The exit
# status is the program's.
set -u

expected=()
rejected=()
while [[ $# -gt 0 && ($1 == --expect-frame || $1 == --reject-frame) ]]; do
  if [[ $1 == --expect-frame ]]; then expected+=("$2"); else rejected+=("$2"); fi
  shift 2
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The braces keep bash's own note about a program killed by a signal out of the output.
{ "$@" >"$work/stdout" 2>"$work/stderr" </dev/null; status=$?; } 2>/dev/null

# A stack is the lines below a heading "stack of ...:" that are indented or, as
# backtrace_symbols_fd writes them, look like "binary(symbol+0x1f)[0x5555...]".
bare_frame='^[^[:space:]]*\([^)]*\) ?\[0x[0-9a-f]+\]$'

# collapse FILE REMOVED: prints FILE normalised, appends the lines taken out to REMOVED.
collapse() {
  awk -v bare_frame="$bare_frame" -v removed="$2" '
    timeout { print >> removed; next }
    /^panic: test timed out after / { seen_timeout = 1 }
    seen_timeout && /^$/ { print; print "<every thread'"'"'s stack>"; timeout = 1; next }
    in_stack && ($0 ~ /^[[:space:]]/ || $0 ~ bare_frame) {
      if (!collapsed) { match($0, /^[[:space:]]*/); print substr($0, 1, RLENGTH) "<frames>"; collapsed = 1 }
      print >> removed
      next
    }
    { in_stack = /^stack of .*:$/; collapsed = 0; gsub(/ at address 0x[0-9a-f]+/, " at address 0x..."); print }
  ' "$1"
}

collapse "$work/stdout" "$work/removed"
collapse "$work/stderr" "$work/removed" >&2
touch "$work/removed"
for text in "${expected[@]}"; do
  if ! grep -qF -- "$text" "$work/removed"; then
    echo "normalize_stacks: no stack frame holds '$text'" >&2
  fi
done
for text in "${rejected[@]}"; do
  if grep -qF -- "$text" "$work/removed"; then
    echo "normalize_stacks: a stack frame holds '$text'" >&2
  fi
done
exit "$status"
