#!/usr/bin/env bash
# Checks that the README's code is true: its pkg-config command line builds its
# example program, and its other C++ blocks build, all against an installed hushval.
#
#   check.sh CMAKE BUILD_DIR README WORK_DIR CXX LDFLAGS [CMAKE_ARG...]
#
# hushval is installed from BUILD_DIR into a staging prefix. Each ```cpp block is
# written out with a #line directive, so that a compiler error names the README's
# line. The first block with a main is the example: the README's line that starts
# with "c++ " is run on it, saved as app.cc, as written but for c++, which stands
# for CXX, and LDFLAGS at its end (a sanitizer's runtime for an instrumented
# archive); the program must then run. The other blocks, in WORK_DIR/blocks/, are
# built by the project in this folder (CMAKE_ARG: generator, compiler, linker flags,
# as for the main tree), and those with a main run.
set -euo pipefail

cmake=$1 build=$2 readme=$3 work=$4 cxx=$5 ldflags=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
stage=$work/stage
blocks=$work/blocks
example=$work/example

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

rm -rf "$stage" "$example" "$work/extracted"
mkdir -p "$blocks" "$example" "$work/extracted"
step install "$cmake" --install "$build" --prefix "$stage"

awk -v dir="$work/extracted" -v readme="$readme" '
  /^```cpp$/ { file = sprintf("%s/block-%d.cc", dir, ++n); printf "#line %d \"%s\"\n", NR + 1, readme > file; next }
  /^```/ && file { close(file); file = ""; next }
  file { print > file }' "$readme"
mains=$(grep -l '^int main(' "$work"/extracted/*.cc 2>/dev/null | sort -V || true)
[[ -n $mains ]] || fail "no \`\`\`cpp block of $readme has a main"
mv "$(head -n1 <<<"$mains")" "$example/app.cc"

# The example, built by the README's own command line.
mapfile -t lines < <(grep '^c++ ' "$readme")
[[ ${#lines[@]} -eq 1 ]] || fail "want one command line starting with 'c++ ' in $readme, found ${#lines[@]}"
c++() {
  # shellcheck disable=SC2086  # a list of words
  "$cxx" "$@" $ldflags
}
(
  cd "$example"
  export PKG_CONFIG_PATH=$stage/lib/pkgconfig
  eval "${lines[0]}" >build.log 2>&1 || { cat build.log; fail "the README's command line failed: ${lines[0]}"; }
  ./app >run.log 2>&1 || { cat run.log; fail "the example built by the README's command line failed"; }
)

# The other blocks. Those left as they were keep their times, so that an unchanged
# README builds nothing again.
for old in "$blocks"/*.cc; do
  [[ -e $old && ! -e $work/extracted/${old##*/} ]] && rm "$old"
done
for new in "$work"/extracted/*.cc; do
  [[ -e $new ]] || continue
  cmp -s "$new" "$blocks/${new##*/}" || cp "$new" "$blocks/"
done
compgen -G "$blocks/*.cc" >/dev/null || exit 0
step configure "$cmake" -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DBLOCKS_DIR="$blocks" "$@"
step build "$cmake" --build "$work/build"
for block in "$blocks"/*.cc; do
  grep -q '^int main(' "$block" || continue
  name=$(basename "$block" .cc)
  step "run-$name" "$work/build/$name"
done
