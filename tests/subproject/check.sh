#!/usr/bin/env bash
# Configures and builds the project in this folder, which adds the hushval source
# tree with add_subdirectory, then runs its program:
#
#   check.sh CMAKE SOURCE_DIR WORK_DIR [CMAKE_ARG...]
#
# Every package that only hushval's tests, benchmarks and fuzz targets use is made
# unfindable (CMAKE_DISABLE_FIND_PACKAGE_<name>): a find_package that requires one
# fails the configure step. The CMake arguments go to both configure steps, so that
# the project is built like the main tree.
set -euo pipefail

cmake=$1 source=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "subproject check: $*" >&2
  exit 1
}

# Runs a step with its output in WORK_DIR/NAME.log, shown only if the step fails.
step() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log"
    fail "$name failed: $*"
  }
}

disabled=()
for package in GTest benchmark spdlog yaml-cpp fmt nlohmann_json PkgConfig Threads; do
  disabled+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
mkdir -p "$work"

# --fresh: a cache left from an earlier run must not decide the options.
step configure "$cmake" --fresh -S "$here" -B "$work/build" -DHUSHVAL_SOURCE_DIR="$source" "${disabled[@]}" "$@"
step build "$cmake" --build "$work/build"
"$work/build/app" || fail "the program built with hushval as a subdirectory failed"

# The same with the tests asked for must stop at a disabled package; otherwise the
# step above proved nothing about them.
rm -rf "$work/with-tests"
if "$cmake" -S "$here" -B "$work/with-tests" -DHUSHVAL_SOURCE_DIR="$source" "${disabled[@]}" \
  -DHUSHVAL_BUILD_TESTS=ON "$@" >"$work/with-tests.log" 2>&1; then
  fail "configuring with HUSHVAL_BUILD_TESTS=ON found the disabled packages (see $work/with-tests.log)"
fi
grep -q "CMAKE_DISABLE_FIND_PACKAGE_" "$work/with-tests.log" ||
  { cat "$work/with-tests.log"; fail "configuring with HUSHVAL_BUILD_TESTS=ON failed for another reason"; }
rm -rf "$work/with-tests"
