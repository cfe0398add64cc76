#!/usr/bin/env bash
# Checks that the README's code is true: its C++ blocks build against an installed
# hushval, and its pkg-config command line builds and links its example program.
#
#   check.sh CMAKE BUILD_DIR README WORK_DIR CXX LDFLAGS [CMAKE_ARG...]
#
# hushval is installed from BUILD_DIR into a staging prefix. Each ```cpp block
# becomes WORK_DIR/blocks/block-N.cc, with a #line directive so that a compiler
# error names the README's line; the project in this folder builds them (CMAKE_ARG:
# generator, compiler, flags, as for the main tree) and runs those with a main. The
# README's line that starts with "c++ " is run as written, with c++ standing for
# CXX, on the first block with a main saved as app.cc; LDFLAGS (a sanitizer's
# runtime for an instrumented archive) go at its end.
set -euo pipefail

cmake=$1 build=$2 readme=$3 work=$4 cxx=$5 ldflags=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
stage=$work/stage
blocks=$work/blocks

fail() {
  echo "README check: $*" >&2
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

rm -rf "$stage" "$work/new-blocks"
mkdir -p "$work/new-blocks" "$blocks"
step install "$cmake" --install "$build" --prefix "$stage"

awk -v dir="$work/new-blocks" -v readme="$readme" '
  /^```cpp$/ { file = sprintf("%s/block-%d.cc", dir, ++n); printf "#line %d \"%s\"\n", NR + 1, readme > file; next }
  /^```/ && file { close(file); file = ""; next }
  file { print > file }' "$readme"
# Blocks left as they were keep their times, so that an unchanged README builds
# nothing again.
for new in "$work"/new-blocks/*.cc; do
  [[ -e $new ]] || fail "no \`\`\`cpp block in $readme"
  cmp -s "$new" "$blocks/${new##*/}" || cp "$new" "$blocks/"
done
for old in "$blocks"/*.cc; do
  [[ -e $work/new-blocks/${old##*/} ]] || rm "$old"
done

step configure "$cmake" -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DBLOCKS_DIR="$blocks" "$@"
step build "$cmake" --build "$work/build"
programs=()
for block in "$blocks"/*.cc; do
  grep -q '^int main(' "$block" || continue
  programs+=("$block")
  name=$(basename "$block" .cc)
  step "run-$name" "$work/build/$name"
done
[[ ${#programs[@]} -gt 0 ]] || fail "no block of $readme has a main"

mapfile -t lines < <(grep '^c++ ' "$readme")
[[ ${#lines[@]} -eq 1 ]] || fail "want one command line starting with 'c++ ' in $readme, found ${#lines[@]}"
c++() {
  # shellcheck disable=SC2086  # a list of words
  "$cxx" "$@" $ldflags
}
rm -rf "$work/pkg-config"
mkdir -p "$work/pkg-config"
cp "${programs[0]}" "$work/pkg-config/app.cc"
(
  cd "$work/pkg-config"
  export PKG_CONFIG_PATH=$stage/lib/pkgconfig
  eval "${lines[0]}" >build.log 2>&1 || { cat build.log; fail "the README's command line failed: ${lines[0]}"; }
  ./app >run.log 2>&1 || { cat run.log; fail "the program built by the README's command line failed"; }
)
