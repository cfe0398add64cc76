#!/usr/bin/env bash
# scripts/check-format.sh passes a file written in the repository's style (lines up
# to 120 columns, a raw string of code left as it is) and fails one that differs
# from it by a single blank, naming its line:
#
#   check.sh CHECK_FORMAT_SCRIPT WORK_DIR
set -euo pipefail
script=$1 work=$2
mkdir -p "$work"

fail() {
  echo "format check: $*" >&2
  exit 1
}

cat >"$work/styled.cc" <<'CC'
#include <string>
#include <string_view>

namespace sample {

// One line of 114 columns, which Google's own 80 would break.
std::string Joined(std::string_view first, std::string_view second) { return std::string(first) + "/" + second.data(); }

// A raw string delimited "cc" stays as written.
constexpr std::string_view kSource = R"cc(void f()
{ int   spaced = 1; })cc";

}  // namespace sample
CC
sed 's/^namespace sample {$/namespace  sample {/' "$work/styled.cc" >"$work/unstyled.cc"

bash "$script" "$work/styled.cc" >"$work/styled.log" 2>&1 || {
  cat "$work/styled.log"
  fail "a file in the repository's style was refused"
}
if bash "$script" "$work/unstyled.cc" >"$work/unstyled.log" 2>&1; then
  fail "a file with a blank too many passed"
fi
grep -q "unstyled.cc:4:" "$work/unstyled.log" || {
  cat "$work/unstyled.log"
  fail "the refusal does not name the line that differs"
}
