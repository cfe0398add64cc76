#!/usr/bin/env bash
# Bad command lines, each with the one message it must give:
#
#   check_bad_options.sh FIXTURE
#
# For every case the program must write nothing on standard output, the message
# and then the usage text (as -h shows it) on standard error, and end with status 2.
set -u

fixture=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fixture" passing -h 2>"$work/usage" >/dev/null
failures=0

# expect MESSAGE ARG...
expect() {
  local message=$1
  shift
  { "$fixture" passing "$@" >"$work/stdout" 2>"$work/stderr" </dev/null; local status=$?; } 2>/dev/null
  { printf '%s\n' "$message"; cat "$work/usage"; } >"$work/want"
  local problem=""
  if [[ $status -ne 2 ]]; then
    problem="status $status, want 2"
  elif [[ -s $work/stdout ]]; then
    problem="wrote to standard output: $(head -c 200 "$work/stdout")"
  elif ! cmp -s "$work/want" "$work/stderr"; then
    problem="standard error differs:"$'\n'"$(diff "$work/want" "$work/stderr" | head -20)"
  fi
  if [[ -n $problem ]]; then
    printf 'FAIL: %q: %s\n' "$*" "$problem"
    failures=$((failures + 1))
  fi
}

# Flags that do not exist, or are not written as flags.
expect 'flag provided but not defined: -test.bogus' -test.bogus
expect 'flag provided but not defined: -test.V' -test.V
expect 'flag provided but not defined: "-test.\x1b[2J"' $'-test.\e[2J'
expect 'bad flag syntax: ---test.v' ---test.v
expect 'bad flag syntax: -=1' -=1

# Missing values.
expect 'flag needs an argument: -test.count' -test.count
expect 'flag needs an argument: -test.timeout' -test.v -test.timeout
expect 'flag needs an argument: -test.skip' -test.skip
expect 'flag needs an argument: -test.shuffle' --test.shuffle

# Numbers.
expect 'invalid value "x" for flag -test.count: not a whole number' -test.count x
expect 'invalid value "1.5" for flag -test.count: not a whole number' -test.count=1.5
expect 'invalid value "" for flag -test.count: not a whole number' -test.count=
expect 'invalid value "-1" for flag -test.count: out of range' -test.count -1
expect 'invalid value "99999999999" for flag -test.count: out of range' -test.count 99999999999
expect 'invalid value "3x" for flag -test.count: not a whole number' -test.count 3x

# Durations.
expect 'invalid value "5" for flag -test.timeout: missing unit (ns, us, ms, s, m or h)' -test.timeout 5
expect 'invalid value "5x" for flag -test.timeout: unknown unit "x" (ns, us, ms, s, m or h)' -test.timeout 5x
expect 'invalid value "1.5sec" for flag -test.timeout: unknown unit "sec" (ns, us, ms, s, m or h)' -test.timeout 1.5sec
expect 'invalid value "-1s" for flag -test.timeout: negative duration' -test.timeout=-1s
expect 'invalid value "" for flag -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout ''
expect 'invalid value "." for flag -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout .
expect 'invalid value "ms" for flag -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout ms
expect 'invalid value "3000000h" for flag -test.timeout: duration too large' -test.timeout 3000000h

# Shuffle.
expect 'invalid value "yes" for flag -test.shuffle: want "off", "on" or a whole-number seed' -test.shuffle yes
expect 'invalid value "99999999999999999999" for flag -test.shuffle: want "off", "on" or a whole-number seed' \
  -test.shuffle 99999999999999999999

# Booleans.
expect 'invalid boolean value "maybe" for flag -test.failfast' -test.failfast=maybe
expect 'invalid boolean value "2" for flag -test.v' -test.v=2

# Patterns.
expect 'invalid value "(" for flag -test.run: missing ): (' -test.run '('
expect 'invalid value "ok/a[" for flag -test.skip: level 2 "a[": missing ]: [' -test.skip 'ok/a['
expect 'invalid value "*" for flag -test.list: no argument for repetition operator: *' -test.list '*'
expect 'invalid value "\xff" for flag -test.run: invalid UTF-8' -test.run $'\xff'
expect 'invalid value "(\x1b" for flag -test.run: missing ): (\x1b' -test.run $'(\e'  # no raw escape from the message

# The first bad option is the one reported.
expect 'invalid value "x" for flag -test.count: not a whole number' -test.timeout 1s -test.count x -test.bogus

if [[ $failures -ne 0 ]]; then
  echo "check_bad_options: $failures case(s) failed" >&2
  exit 1
fi
