#!/usr/bin/env bash
# Builds project/ against the runner's fixture program and checks what CTest makes
# of the discovered tests: their names, that each runs its own test or example and
# no other, and that its verdict is the program's.
#
#   check.sh CMAKE CTEST FIXTURE WORK_DIR [CMAKE_ARG...]
set -euo pipefail

cmake=$1 ctest=$2 fixture=$3 work=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
build=$work/build

failures=0
fail() {
  echo "discovery check: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"$cmake" -S "$here/project" -B "$build" -DFIXTURE="$fixture" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }

# Before the build, CTest sees a placeholder for each call, which fails.
before=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
[[ $before == "fixture_NOT_BUILT fixture_NOT_BUILT_2 " ]] || fail "before the build CTest lists: $before"
"$ctest" --test-dir "$build" >/dev/null 2>&1 && fail "the placeholders pass"

"$cmake" --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# Each test with the verdict the fixture gives it when it runs alone. ExampleUnordered
# passes only if its pattern is anchored: ExampleUnorderedDiffers fails.
verdicts=(
  examples.TestBeforeTheExamples:pass
  examples.ExampleMatches:pass
  examples.ExampleDiffers:fail
  examples.ExampleUnordered:pass
  examples.ExampleUnorderedDiffers:fail
  examples.ExampleEveryStream:pass
  examples.ExampleLarge:pass
  test_panic.TestPanicsInSubtest:fail
  test_panic.TestNeverRuns:fail
  test_panic.ExampleNeverRuns:fail
)

listed=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
want=$(printf '%s\n' "${verdicts[@]%%:*}")
[[ $listed == "$want" ]] || fail "ctest -N lists:"$'\n'"$listed"$'\n'"want:"$'\n'"$want"

labelled=$("$ctest" --test-dir "$build" -N -L examples | grep -c ' examples\.') || true
[[ $labelled == 7 ]] || fail "$labelled tests carry the label 'examples', want 7"

for entry in "${verdicts[@]}"; do
  test=${entry%%:*} want=${entry##*:}
  name=${test#*.}
  status=0
  "$ctest" --test-dir "$build" -R "^${test//./\\.}\$" -V >"$work/run.log" 2>&1 || status=$?
  got=pass
  [[ $status == 0 ]] || got=fail
  [[ $got == "$want" ]] || fail "$test: ctest says $got, want $want"$'\n'"$(cat "$work/run.log")"
  # The verbose report names every top-level test and example as it starts.
  started=$(sed -n 's/^[0-9]*: === RUN   \([^/]*\)$/\1/p' "$work/run.log" | tr '\n' ' ')
  [[ $started == "$name " ]] || fail "$test started: '$started', want only $name"
done

"$ctest" --test-dir "$build" --output-junit "$work/junit.xml" >/dev/null 2>&1 || true
cases=$(grep -c '<testcase ' "$work/junit.xml" || true)
failed=$(grep -c '<testcase .*status="fail"' "$work/junit.xml" || true)
[[ $cases == 10 && $failed == 5 ]] || fail "JUnit file has $cases test cases and $failed failures, want 10 and 5"

exit $((failures > 0))
