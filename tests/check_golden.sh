#!/usr/bin/env bash
# Runs a program and compares what it did with a golden file:
#
#   check_golden.sh GOLDEN PROGRAM [ARG...]
#
# The golden file holds the program's standard output, its standard error and its
# exit status, each under a heading line. Elapsed times such as "(0.01s)" are
# written "(X.XXs)" so that the files do not depend on the machine. With
# UPDATE_GOLDEN=1 in the environment the golden file is rewritten instead: review
# the difference before committing it.
set -u

golden=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?

section() {
  echo "-- $1 --"
  sed -E 's/\([0-9]+\.[0-9]{2}s\)/(X.XXs)/g' "$2"
  if [[ -s $2 && -n $(tail -c1 "$2") ]]; then
    printf '\n-- (no newline at the end) --\n'
  fi
}

{
  section stdout "$work/stdout"
  section stderr "$work/stderr"
  echo "-- exit status --"
  echo "$status"
} >"$work/actual"

if [[ ${UPDATE_GOLDEN:-} == 1 ]]; then
  cp "$work/actual" "$golden"
  echo "rewrote $golden"
  exit 0
fi
if ! diff -u "$golden" "$work/actual"; then
  echo "check_golden: the run of '$*' differs from $golden" >&2
  exit 1
fi
