#!/usr/bin/env bash
# Installs hushval from a build tree into a staging prefix, then configures, builds
# and runs the consumer project against that installation alone:
#
#   check.sh CMAKE BUILD_DIR WORK_DIR [CMAKE_ARG...]
#
# The CMake arguments go to the consumer's configure step (generator, compiler, build
# type, flags) so that it is built like the main tree: an archive built with a
# sanitizer needs the same flags to link. The staging install is made afresh each
# time; installed files keep their sources' times, so the consumer's own build in
# WORK_DIR/build is redone only when something it uses changed.
set -euo pipefail

cmake=$1 build=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
stage=$work/stage

fail() {
  echo "consumer check: $*" >&2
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

rm -rf "$stage"
mkdir -p "$work"

step install "$cmake" --install "$build" --prefix "$stage"
headers=$(cd "$stage/include" && find . -type f | sort | tr '\n' ' ')
want="./hushval/opaque.h ./hushval/opaque_fmt.h ./hushval/opaque_std_format.h ./hushval/opaque_yaml.h "
[[ $headers == "$want" ]] || fail "installed headers are: $headers; want: $want"

step configure "$cmake" -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@"
# Both descriptions must come from the staging install, not from a copy elsewhere.
package=$(sed -n 's/^hushval_DIR:PATH=//p' "$work/build/CMakeCache.txt")
[[ $package == "$stage"/* ]] || fail "find_package(hushval) found '$package', not the staging install"
pc_libdirs=$(sed -n 's/^hushval_pc_LIBRARY_DIRS:INTERNAL=//p' "$work/build/CMakeCache.txt")
[[ $pc_libdirs == "$stage"/* ]] || fail "pkg-config found hushval in '$pc_libdirs', not the staging install"

step build "$cmake" --build "$work/build"
"$work/build/consumer" || fail "the consumer built with find_package(hushval) failed"
"$work/build/consumer_pkgconfig" || fail "the consumer built with hushval.pc failed"
