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
expect 'unknown option -test.bogus' -test.bogus
expect 'unknown option -test.V' -test.V
expect 'unknown option "-test.\x1b[2J"' $'-test.\e[2J'
expect 'bad flag syntax: ---test.v' ---test.v
expect 'bad flag syntax: -=1' -=1

# Missing values.
expect 'option -test.count needs a value' -test.count
expect 'option -test.timeout needs a value' -test.v -test.timeout
expect 'option -test.skip needs a value' -test.skip
expect 'option -test.shuffle needs a value' --test.shuffle

# Numbers.
expect 'bad value "x" for option -test.count: not a whole number' -test.count x
expect 'bad value "1.5" for option -test.count: not a whole number' -test.count=1.5
expect 'bad value "" for option -test.count: not a whole number' -test.count=
expect 'bad value "-1" for option -test.count: less than 0' -test.count -1
expect 'bad value "99999999999" for option -test.count: too large' -test.count 99999999999
expect 'bad value "3x" for option -test.count: not a whole number' -test.count 3x

# Durations.
expect 'bad value "5" for option -test.timeout: missing unit (ns, us, ms, s, m or h)' -test.timeout 5
expect 'bad value "5x" for option -test.timeout: unknown unit "x" (ns, us, ms, s, m or h)' -test.timeout 5x
expect 'bad value "1.5sec" for option -test.timeout: unknown unit "sec" (ns, us, ms, s, m or h)' -test.timeout 1.5sec
expect 'bad value "-1s" for option -test.timeout: negative duration' -test.timeout=-1s
expect 'bad value "" for option -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout ''
expect 'bad value "." for option -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout .
expect 'bad value "ms" for option -test.timeout: not a duration (write it as 200ms, 1.5s, 10m or 1h)' -test.timeout ms
expect 'bad value "3000000h" for option -test.timeout: duration too large' -test.timeout 3000000h

# Shuffle.
expect 'bad value "yes" for option -test.shuffle: want "off", "on" or a whole-number seed' -test.shuffle yes
expect 'bad value "99999999999999999999" for option -test.shuffle: want "off", "on" or a whole-number seed' \
  -test.shuffle 99999999999999999999

# The options drivers pass.
expect 'bad value "0" for option -test.parallel: less than 1' -test.parallel 0
expect 'bad value "-99999999999" for option -test.parallel: less than 1' -test.parallel=-99999999999
expect 'bad value "two" for option -test.parallel: not a whole number' -test.parallel=two
expect 'bad value "1,x" for option -test.cpu: "x" is not a whole number of at least 1' -test.cpu 1,x
expect 'bad value "0" for option -test.cpu: "0" is not a whole number of at least 1' -test.cpu 0
expect 'bad value "5" for option -test.benchtime: want a duration such as 1s or a count such as 100x' -test.benchtime 5
expect 'bad value "0x" for option -test.benchtime: want a duration such as 1s or a count such as 100x' -test.benchtime 0x
expect 'bad value "0s" for option -test.benchtime: the duration must be more than zero' -test.benchtime=0s
expect 'bad value "(" for option -test.bench: missing ): (' -test.bench '('
expect 'option -test.short takes true or false, not "no"' -test.short=no

# Booleans.
expect 'option -test.failfast takes true or false, not "maybe"' -test.failfast=maybe
expect 'option -test.v takes true or false, not "2"' -test.v=2

# Patterns.
expect 'bad value "(" for option -test.run: missing ): (' -test.run '('
expect 'bad value "ok/a[" for option -test.skip: level 2 "a[": missing ]: [' -test.skip 'ok/a['
expect 'bad value "*" for option -test.list: no argument for repetition operator: *' -test.list '*'
expect 'bad value "(\x1b" for option -test.run: missing ): (\\x1b' -test.run $'(\e'  # no raw escape from the message

# The first bad option is the one reported.
expect 'bad value "x" for option -test.count: not a whole number' -test.timeout 1s -test.count x -test.bogus

if [[ $failures -ne 0 ]]; then
  echo "check_bad_options: $failures case(s) failed" >&2
  exit 1
fi
